(function() {
'use strict';

// A job's output: the stored log of a finished job, or the live stream of a running one.
function LogService($http, $window) {
  // An event source cannot send headers: the token rides in the address (null when none).
  var token = $window.localStorage.getItem('access_token');
  var callback, source;

  this.get = function(full, number, step) {
    // The log is plain text, even when it happens to look like JSON.
    return $http.get('/api/repos/' + full + '/logs/' + number + '/' + step, {
      transformResponse: function(data) {
        return data;
      }
    });
  };

  this.subscribe = function(full, number, step, _callback) {
    callback = _callback;
    var route = '/api/stream/' + full + '/' + number + '/' + step + '?access_token=' + token;
    var stream = new EventSource(route, {withCredentials: true});
    source = stream;
    stream.onmessage = function(event) {
      if (callback !== undefined) {
        callback(event.data);
      }
    };
    // The server ends the stream with the job; either way there is no reconnection.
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

angular.module('kelpo').service('logs', ['$http', '$window', LogService]);
})();
