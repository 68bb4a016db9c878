(function() {
'use strict';

// The user's build feed over a WebSocket. The server offers no such stream yet and no view
// subscribes.
function FeedService($window) {
  var token = $window.localStorage.getItem('access_token');
  var proto = $window.location.protocol === 'https:' ? 'wss' : 'ws';
  var route = proto + '://' + $window.location.host + '/api/stream/user?access_token=' + token;
  var callback, socket;

  this.subscribe = function(_callback) {
    callback = _callback;
    socket = new WebSocket(route);
    socket.onmessage = function(event) {
      if (callback !== undefined) {
        callback(angular.fromJson(event.data));
      }
    };
  };

  this.unsubscribe = function() {
    callback = undefined;
    if (socket !== undefined) {
      socket.close();
      socket = undefined;
    }
  };
}

angular.module('kelpo').service('feed', ['$window', FeedService]);
})();
