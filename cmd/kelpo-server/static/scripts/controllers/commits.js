(function() {
'use strict';

function CommitsCtrl($scope, $routeParams, users) {
  users.getCached().then(function(payload) {
    if (payload) {
      $scope.user = payload.data;
    }
  });
  $scope.owner = $routeParams.owner;
  $scope.name = $routeParams.name;
}

angular.module('kelpo').controller('CommitsCtrl', ['$scope', '$routeParams', 'users', CommitsCtrl]);
})();
