(function() {
'use strict';

// The commit history: the build history under another name, with no route of its own. It runs
// the history's controller on its own scope, so the two cannot drift apart.
function CommitsCtrl($scope, $controller) {
  $controller('BuildsCtrl', {$scope: $scope});
}

angular.module('kelpo').controller('CommitsCtrl', ['$scope', '$controller', CommitsCtrl]);
})();
