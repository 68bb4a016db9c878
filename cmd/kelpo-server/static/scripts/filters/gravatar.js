// Avatars by the MD5 hash of the user's e-mail address; "mm" is the service's stand-in image.
angular.module('kelpo').filter('gravatar', function() {
  return function(hash) {
    if (!hash) {
      return '';
    }
    return 'https://www.gravatar.com/avatar/' + hash + '?s=48&d=mm';
  };
});
angular.module('kelpo').filter('gravatarLarge', function() {
  return function(hash) {
    if (!hash) {
      return '';
    }
    return 'https://www.gravatar.com/avatar/' + hash + '?s=128&d=mm';
  };
});
