// Text and build fields for display; anything absent shows as the empty text.
angular.module('kelpo').filter('trunc', function() {
  return function(text) {
    if (text === undefined || text === null) {
      return '';
    }
    text = String(text);
    return text.length > 10 ? text.substring(0, 10) : text;
  };
});
angular.module('kelpo').filter('author', function() {
  return function(build) {
    var commit = build && build.head_commit;
    return (commit && commit.author && commit.author.login) || '';
  };
});
angular.module('kelpo').filter('sha', function() {
  return function(build) {
    var commit = build && build.head_commit;
    return (commit && commit.sha) || '';
  };
});
angular.module('kelpo').filter('ref', function() {
  return function(build) {
    var commit = build && build.head_commit;
    return (commit && commit.ref) || '';
  };
});
angular.module('kelpo').filter('message', function() {
  return function(build) {
    if (!build) {
      return '';
    }
    if (build.head_commit) {
      return build.head_commit.message || '';
    }
    return (build.pull_request && build.pull_request.title) || '';
  };
});
