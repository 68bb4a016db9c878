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

function ReposCtrl($scope, users) {
  takeUser($scope, users);
}

function RepoAddCtrl($scope, users) {
  takeUser($scope, users);
}

function RepoEditCtrl($scope, $routeParams, users) {
  takeUser($scope, users);
  $scope.owner = $routeParams.owner;
  $scope.name = $routeParams.name;
}

angular.module('kelpo')
    .controller('ReposCtrl', ['$scope', 'users', ReposCtrl])
    .controller('RepoAddCtrl', ['$scope', 'users', RepoAddCtrl])
    .controller('RepoEditCtrl', ['$scope', '$routeParams', 'users', RepoEditCtrl]);
})();
