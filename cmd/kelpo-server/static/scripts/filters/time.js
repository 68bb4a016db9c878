// Times arrive from the API as Unix seconds.
angular.module('kelpo').filter('fromNow', function() {
  return function(seconds) {
    if (!seconds) {
      return '';
    }
    return moment.unix(seconds).fromNow();
  };
});
angular.module('kelpo').filter('toDate', function() {
  return function(seconds) {
    if (seconds === undefined || seconds === null) {
      return '';
    }
    return moment.unix(seconds).format('ll');
  };
});
angular.module('kelpo').filter('toDuration', function() {
  return function(seconds) {
    if (seconds === undefined || seconds === null) {
      return '';
    }
    return moment.duration(seconds, 'seconds').humanize();
  };
});
