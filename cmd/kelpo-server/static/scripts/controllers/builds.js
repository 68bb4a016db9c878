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

function BuildsCtrl($scope, $routeParams, users) {
  takeUser($scope, users);
  $scope.owner = $routeParams.owner;
  $scope.name = $routeParams.name;
}

function BuildCtrl($scope, $routeParams, users) {
  takeUser($scope, users);
  $scope.owner = $routeParams.owner;
  $scope.name = $routeParams.name;
  $scope.number = $routeParams.number;
}

function BuildOutCtrl($scope, $routeParams, users) {
  takeUser($scope, users);
  $scope.owner = $routeParams.owner;
  $scope.name = $routeParams.name;
  $scope.number = $routeParams.number;
  $scope.step = $routeParams.step;
}

angular.module('kelpo')
    .controller('BuildsCtrl', ['$scope', '$routeParams', 'users', BuildsCtrl])
    .controller('BuildCtrl', ['$scope', '$routeParams', 'users', BuildCtrl])
    .controller('BuildOutCtrl', ['$scope', '$routeParams', 'users', BuildOutCtrl]);
})();
