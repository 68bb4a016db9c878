(function() {
'use strict';

// Accounts, and the current user, cached once a request for it succeeds.
function UserService($http, $q) {
  var _user;

  this.list = function() {
    return $http.get('/api/users');
  };

  this.get = function(login) {
    return $http.get('/api/users/' + login);
  };

  this.getCurrent = function() {
    return $http.get('/api/user');
  };

  // Never fails: an anonymous visitor resolves with nothing and is asked again on the next
  // route change.
  this.getCached = function() {
    var deferred = $q.defer();
    if (_user !== undefined) {
      deferred.resolve(_user);
    } else {
      $http.get('/api/user')
          .then(
              function(payload) {
                _user = payload;
                deferred.resolve(payload);
              },
              function() {
                deferred.resolve();
              });
    }
    return deferred.promise;
  };

  this.post = function(login) {
    return $http.post('/api/users/' + login);
  };

  this.put = function(user) {
    return $http.patch('/api/users/' + user.login, user);
  };

  this.delete = function(user) {
    return $http.delete('/api/users/' + user.login);
  };
}

angular.module('kelpo').service('users', ['$http', '$q', UserService]);
})();
