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

// The error code follows the seven characters of "#error=".
function UserLoginCtrl($scope, $window) {
  $scope.error = $window.location.hash.substr(7);
}

function UserCtrl($scope, users) {
  takeUser($scope, users);
}

function UsersCtrl($scope, users) {
  takeUser($scope, users);
}

angular.module('kelpo')
    .controller('UserLoginCtrl', ['$scope', '$window', UserLoginCtrl])
    .controller('UserCtrl', ['$scope', 'users', UserCtrl])
    .controller('UsersCtrl', ['$scope', 'users', UsersCtrl]);
})();
