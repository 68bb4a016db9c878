(function() {
'use strict';

// Repositories (full is "owner/name") and the event stream of one repository's builds.
function RepoService($http, $window) {
  // An event source cannot send headers: the token rides in the address (null when none).
  var token = $window.localStorage.getItem('access_token');
  var callback, source;

  this.list = function() {
    return $http.get('/api/user/repos');
  };

  this.get = function(full) {
    return $http.get('/api/repos/' + full);
  };

  this.post = function(full) {
    return $http.post('/api/repos/' + full);
  };

  this.update = function(repo) {
    return $http.patch('/api/repos/' + repo.full_name, repo);
  };

  this.delete = function(full) {
    return $http.delete('/api/repos/' + full);
  };

  this.watch = function(full) {
    return $http.post('/api/repos/' + full + '/watch');
  };

  this.unwatch = function(full) {
    return $http.delete('/api/repos/' + full + '/unwatch');
  };

  // Each message is a build as JSON.
  this.subscribe = function(full, _callback) {
    callback = _callback;
    var route = '/api/stream/' + full + '?access_token=' + token;
    var stream = new EventSource(route, {withCredentials: true});
    source = stream;
    stream.onmessage = function(event) {
      if (callback !== undefined) {
        callback(angular.fromJson(event.data));
      }
    };
    // Closed for good on any error, the server's end of the stream included.
    stream.onerror = function(event) {
      callback = undefined;
      stream.close();
      if (source === stream) {
        source = undefined;
      }
      console.log('user event stream closed due to error.', event);
    };
  };

  this.unsubscribe = function() {
    callback = undefined;
    if (source !== undefined) {
      source.close();
      source = undefined;
    }
  };
}

angular.module('kelpo').service('repos', ['$http', '$window', RepoService]);
})();
