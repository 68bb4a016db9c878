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

// Why a sign-in was refused, by the code the server puts after "#error=".
var loginMessages = {
  internal_error: 'Oops. There was an unexpected error. Please try again.',
  user_not_found: 'There was an error authorizing your account.',
  access_denied_org: 'Login is restricted to approved organization members only',
  access_denied: 'Self-registration is disabled. Please contact the system admin to grant access.',
  token_exchange: 'The sign-in with GitHub did not complete. Please try again.'
};

function UserLoginCtrl($scope, $window) {
  var fragment = $window.location.hash;
  var prefix = '#error=';
  $scope.error = fragment.indexOf(prefix) === 0 ? fragment.substr(prefix.length) : '';
  $scope.message = Object.prototype.hasOwnProperty.call(loginMessages, $scope.error) ?
      loginMessages[$scope.error] :
      '';
}

// The profile: the account as the server has it now, and its personal tokens.
function UserCtrl($scope, users, tokens) {
  $scope.newToken = {};

  users.getCurrent().then(
      function(payload) {
        $scope.user = payload.data;
      },
      function(err) {
        $scope.error = err;
      });

  tokens.list().then(
      function(payload) {
        $scope.tokens = angular.isArray(payload.data) ? payload.data : [];
      },
      function(err) {
        $scope.error = err;
      });

  $scope.createToken = function(newToken) {
    tokens.post({label: newToken.label}).then(function(payload) {
      $scope.tokens = $scope.tokens || [];
      $scope.tokens.push(payload.data);
      $scope.newToken = {};
    });
  };

  $scope.revokeToken = function(token) {
    tokens.delete(token).then(function() {
      var at = $scope.tokens.indexOf(token);
      if (at !== -1) {
        $scope.tokens.splice(at, 1);
      }
    });
  };
}

// User administration (the server refuses the list to anyone but administrators).
function UsersCtrl($scope, users) {
  takeUser($scope, users);
  $scope.users = [];

  users.list().then(
      function(payload) {
        $scope.users = angular.isArray(payload.data) ? payload.data : [];
      },
      function(err) {
        $scope.error = err;
      });

  $scope.add = function(login) {
    if (!login) {
      return;
    }
    users.post(login).then(function(payload) {
      $scope.users.push(payload.data);
      $scope.login = '';
    });
  };

  // Flipped on the page at once; the answer then shows what the server stored (it keeps an
  // administrator's own flag), and a refusal puts the flag back.
  $scope.toggle = function(account) {
    account.admin = !account.admin;
    users.put(account).then(
        function(payload) {
          if (angular.isObject(payload.data)) {
            account.admin = payload.data.admin === true;
          }
        },
        function() {
          account.admin = !account.admin;
        });
  };

  $scope.remove = function(account) {
    users.delete(account).then(function() {
      var at = $scope.users.indexOf(account);
      if (at !== -1) {
        $scope.users.splice(at, 1);
      }
    });
  };
}

angular.module('kelpo')
    .controller('UserLoginCtrl', ['$scope', '$window', UserLoginCtrl])
    .controller('UserCtrl', ['$scope', 'users', 'tokens', UserCtrl])
    .controller('UsersCtrl', ['$scope', 'users', UsersCtrl]);
})();
