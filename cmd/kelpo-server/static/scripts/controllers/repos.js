(function() {
'use strict';

// The current user from the cached answer; left unset for anonymous visitors.
function takeUser($scope, users) {
  users.getCached().then(function(payload) {
    if (payload) {
      $scope.user = payload.data;
    }
  });
}

// The dashboard: the repositories the user watches.
function ReposCtrl($scope, repos, users) {
  takeUser($scope, users);

  repos.list().then(
      function(payload) {
        $scope.repos = angular.isArray(payload.data) ? payload.data : [];
      },
      function(err) {
        $scope.error = err;
      });
}

// Activation of a repository by the full name typed in.
function RepoAddCtrl($scope, $location, repos, users) {
  takeUser($scope, users);

  $scope.add = function(slug) {
    repos.post(slug).then(
        function() {
          $location.path('/' + slug);
        },
        function(err) {
          $scope.error = err;
        });
  };
}

// Settings, private variables and removal of one repository: every change is sent at once
// and the page then shows what the server answered.
function RepoEditCtrl($scope, $location, $routeParams, $window, repos, users) {
  takeUser($scope, users);
  $scope.owner = $routeParams.owner;
  $scope.name = $routeParams.name;
  $scope.param = {};
  // Badges and the feed are addressed from wherever this page was loaded.
  $scope.origin = $window.location.protocol + '//' + $window.location.host;

  repos.get($scope.owner + '/' + $scope.name)
      .then(
          function(payload) {
            $scope.repo = payload.data;
          },
          function(err) {
            $scope.error = err;
          });

  $scope.save = function() {
    var repo = $scope.repo;
    if (!repo || !repo.full_name) {
      return;  // nothing loaded to save
    }
    // The slider hands its value back as text; the server wants whole minutes.
    repo.timeout = parseInt(repo.timeout, 10);
    repos.update(repo).then(
        function(payload) {
          $scope.repo = payload.data;
        },
        function(err) {
          $scope.error = err;
        });
  };

  // Variable names in code-unit order; names that start with "$" are not listed.
  $scope.paramNames = function() {
    var params = $scope.repo && $scope.repo.params;
    if (!params) {
      return [];
    }
    return Object.keys(params)
        .filter(function(name) {
          return name.charAt(0) !== '$';
        })
        .sort();
  };

  $scope.addParam = function(param) {
    var repo = $scope.repo;
    if (!repo || !param || !param.key) {
      return;  // without a name there is nothing to store
    }
    if (!repo.params) {
      repo.params = {};
    }
    repo.params[param.key] = param.value === undefined ? '' : param.value;
    $scope.param = {};
    $scope.save();
  };

  $scope.deleteParam = function(name) {
    var repo = $scope.repo;
    if (!repo || !repo.params) {
      return;
    }
    delete repo.params[name];
    $scope.save();
  };

  $scope.deleteRepo = function() {
    if (!$scope.repo) {
      return;
    }
    repos.delete($scope.repo.full_name)
        .then(
            function() {
              $location.path('/');
            },
            function(err) {
              $scope.error = err;
            });
  };

  $scope.watch = function(repo) {
    repos.watch(repo.full_name).then(function() {
      repo.starred = true;
    });
  };

  $scope.unwatch = function(repo) {
    repos.unwatch(repo.full_name).then(function() {
      repo.starred = false;
    });
  };
}

angular.module('kelpo')
    .controller('ReposCtrl', ['$scope', 'repos', 'users', ReposCtrl])
    .controller('RepoAddCtrl', ['$scope', '$location', 'repos', 'users', RepoAddCtrl])
    .controller(
        'RepoEditCtrl',
        ['$scope', '$location', '$routeParams', '$window', 'repos', 'users', RepoEditCtrl]);
})();
