(function() {
'use strict';

// The signed-in user's personal API tokens.
function TokenService($http) {
  this.list = function() {
    return $http.get('/api/user/tokens');
  };

  this.post = function(token) {
    return $http.post('/api/user/tokens', token);
  };

  // A label is free text: escaped, so that "ci?x" or "ci#x" cannot name the token "ci". The
  // answers leave an empty label out, and such a token is deleted at ".../tokens/" (not at
  // ".../tokens/undefined", which would name another token).
  this.delete = function(token) {
    return $http.delete('/api/user/tokens/' + encodeURIComponent(token.label || ''));
  };
}

angular.module('kelpo').service('tokens', ['$http', TokenService]);
})();
