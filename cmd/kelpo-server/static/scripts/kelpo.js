(function() {
'use strict';

// The views' own module. angular-ui's filter module is not loaded: no view uses its filters.
var app = angular.module('kelpo', ['ngRoute']);

// Every route but the login page waits for the current user (anonymous visitors get nothing
// and still see the view).
var resolveUser = {
  user: [
    'users',
    function(users) {
      return users.getCached();
    }
  ]
};

// The sign-in redirect lands on "/#access_token=...": keep the token and clear the address
// before any request is made.
function Authorize() {
  var fragment = window.location.hash.replace(/^#/, '');
  var pair = /([^&=]+)=([^&]*)/g;
  var match, name, value, token = null;
  while ((match = pair.exec(fragment)) !== null) {
    try {
      name = decodeURIComponent(match[1]);
      value = decodeURIComponent(match[2]);
    } catch (e) {
      continue;  // a malformed escape: not a pair the server wrote
    }
    if (name === 'access_token') {
      token = value;
    }
  }
  if (token !== null) {
    window.localStorage.setItem('access_token', token);
    window.history.replaceState({}, document.title, window.location.pathname);
  }
}

function Config($routeProvider, $httpProvider, $locationProvider) {
  // Read once per page load; a missing token is sent as the word null, which the server
  // treats as no token.
  $httpProvider.defaults.headers.common.Authorization =
      'Bearer ' + window.localStorage.getItem('access_token');

  $routeProvider
      .when('/', {
        templateUrl: '/static/scripts/views/repos.html',
        controller: 'ReposCtrl',
        resolve: resolveUser
      })
      .when(
          '/login', {templateUrl: '/static/scripts/views/login.html', controller: 'UserLoginCtrl'})
      .when('/profile', {
        templateUrl: '/static/scripts/views/user.html',
        controller: 'UserCtrl',
        resolve: resolveUser
      })
      .when('/users', {
        templateUrl: '/static/scripts/views/users.html',
        controller: 'UsersCtrl',
        resolve: resolveUser
      })
      .when('/new', {
        templateUrl: '/static/scripts/views/repos_add.html',
        controller: 'RepoAddCtrl',
        resolve: resolveUser
      })
      .when('/:owner/:name', {
        templateUrl: '/static/scripts/views/builds.html',
        controller: 'BuildsCtrl',
        resolve: resolveUser
      })
      .when('/:owner/:name/edit', {
        templateUrl: '/static/scripts/views/repos_edit.html',
        controller: 'RepoEditCtrl',
        resolve: resolveUser
      })
      .when('/:owner/:name/edit/env', {
        templateUrl: '/static/scripts/views/repos_env.html',
        controller: 'RepoEditCtrl',
        resolve: resolveUser
      })
      .when('/:owner/:name/delete', {
        templateUrl: '/static/scripts/views/repos_del.html',
        controller: 'RepoEditCtrl',
        resolve: resolveUser
      })
      .when('/:owner/:name/:number', {
        templateUrl: '/static/scripts/views/build.html',
        controller: 'BuildCtrl',
        resolve: resolveUser
      })
      .when('/:owner/:name/:number/:step', {
        templateUrl: '/static/scripts/views/build_out.html',
        controller: 'BuildOutCtrl',
        resolve: resolveUser
      });

  $locationProvider.html5Mode(true);

  // A 401 anywhere but on the current-user request sends the visitor to the login page; the
  // caller sees the failure either way.
  $httpProvider.interceptors.push([
    '$q', '$location',
    function($q, $location) {
      return {
        responseError: function(rejection) {
          if (rejection.status === 401 && rejection.config.url !== '/api/user') {
            $location.path('/login');
          }
          return $q.reject(rejection);
        }
      };
    }
  ]);
}

// No view keeps receiving events for a page it has left.
function RouteChange($rootScope, repos, logs) {
  $rootScope.$on('$routeChangeStart', function() {
    repos.unsubscribe();
    logs.unsubscribe();
  });
}

app.config(Authorize).config(['$routeProvider', '$httpProvider', '$locationProvider', Config]).run([
  '$rootScope', 'repos', 'logs', RouteChange
]);
})();
