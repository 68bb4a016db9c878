(function() {
'use strict';

// The builds of a repository (full is "owner/name").
function BuildService($http) {
  this.list = function(full) {
    return $http.get('/api/repos/' + full + '/builds');
  };

  this.get = function(full, number) {
    return $http.get('/api/repos/' + full + '/builds/' + number);
  };

  this.restart = function(full, number) {
    return $http.post('/api/repos/' + full + '/builds/' + number);
  };

  this.cancel = function(full, number) {
    return $http.delete('/api/repos/' + full + '/builds/' + number);
  };
}

angular.module('kelpo').service('builds', ['$http', BuildService]);
})();
