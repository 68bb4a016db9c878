(function() {
'use strict';

// The current user from the cached answer; left unset for anonymous visitors.
function takeUser($scope, users) {
  users.getCached().then(function(payload) {
    if (payload) {
      $scope.user = payload.data;
    }
  });
}

// The page's address parts, as the frame's links use them.
function takeRoute($scope, $routeParams) {
  $scope.owner = $routeParams.owner;
  $scope.name = $routeParams.name;
  return $routeParams.owner + '/' + $routeParams.name;
}

// Watch and unwatch buttons of the toolbar.
function takeWatch($scope, repos) {
  $scope.watch = function(repo) {
    repos.watch(repo.full_name).then(function() {
      repo.starred = true;
    });
  };
  $scope.unwatch = function(repo) {
    repos.unwatch(repo.full_name).then(function() {
      repo.starred = false;
    });
  };
}

function takeRepo($scope, repos, full) {
  repos.get(full).then(
      function(payload) {
        $scope.repo = payload.data;
      },
      function(err) {
        $scope.error = err;
      });
}

// A job's environment as lines "KEY=value", sorted by key; keys that begin with "$" are the
// system's own and not shown.
function envLines(environment) {
  var lines = [];
  if (!environment) {
    return lines;
  }
  Object.keys(environment).sort().forEach(function(key) {
    if (key.charAt(0) !== '$') {
      lines.push(key.toUpperCase() + '=' + environment[key]);
    }
  });
  return lines;
}

// Stream callbacks arrive outside the framework's digest: change the page inside one.
function redraw($scope, change) {
  $scope.$evalAsync(change);
}

// The build history of a repository, kept current by the repository's event stream.
function BuildsCtrl($scope, $routeParams, repos, builds, users) {
  takeUser($scope, users);
  var full = takeRoute($scope, $routeParams);
  takeWatch($scope, repos);
  takeRepo($scope, repos, full);

  builds.list(full).then(
      function(payload) {
        // A repository without builds is answered with null.
        $scope.builds = angular.isArray(payload.data) ? payload.data : [];
      },
      function(err) {
        $scope.error = err;
      });

  repos.subscribe(full, function(build) {
    redraw($scope, function() {
      // Before the list has arrived there is nothing to update; the list brings it anyway.
      if (!$scope.builds || !build) {
        return;
      }
      var matched = false;
      for (var i = 0; i < $scope.builds.length; i++) {
        if ($scope.builds[i].number === build.number) {
          $scope.builds[i] = build;
          matched = true;
        }
      }
      if (!matched) {
        $scope.builds.push(build);
      }
    });
  });
}

// Counts the events of one build, so that an answer can tell whether one came while it was
// on its way.
function eventCounter() {
  var seen = 0;
  return {
    saw: function() {
      seen++;
    },
    // apply, made to do nothing if an event comes before it is called.
    unlessNewer: function(apply) {
      var at = seen;
      return function(value) {
        if (seen === at) {
          apply(value);
        }
      };
    }
  };
}

// The events of one build from its repository's stream, each drawn by onEvent; the counter
// that lets an answer tell whether one came while it was on its way.
function followBuild($scope, repos, full, number, onEvent) {
  var wanted = parseInt(number, 10);
  var events = eventCounter();
  repos.subscribe(full, function(build) {
    if (!build || build.number !== wanted) {
      return;
    }
    events.saw();
    redraw($scope, function() {
      onEvent(build);
    });
  });
  return events;
}

// Restart and Cancel: the answer is the build as it is now, so its badges change at once. The
// build's events race the answer (a restarted job is often running before the answer is
// read): an event that came first is newer than the answer, which then changes nothing.
function takeActions($scope, builds, full, number, show, events) {
  function act(request) {
    var apply = events.unlessNewer(show);
    request(full, number)
        .then(
            function(payload) {
              apply(payload.data);
            },
            function(err) {
              $scope.error = err;
            });
  }
  $scope.restart = function() {
    act(builds.restart);
  };
  $scope.cancel = function() {
    act(builds.cancel);
  };
}

// One build with its jobs.
function BuildCtrl($scope, $routeParams, repos, builds, users) {
  takeUser($scope, users);
  var full = takeRoute($scope, $routeParams);
  var number = $routeParams.number;
  $scope.number = number;
  $scope.envLines = envLines;
  takeWatch($scope, repos);
  takeRepo($scope, repos, full);

  function show(build) {
    $scope.build = build;
  }

  builds.get(full, number)
      .then(
          function(payload) {
            show(payload.data);
          },
          function(err) {
            $scope.error = err;
          });

  var events = followBuild($scope, repos, full, number, show);

  takeActions($scope, builds, full, number, show, events);
}

// One job: the stored log of a finished job, the live output of a running one. Build output
// is hostile: the terminal's markup comes only from the converter, which escapes all text.
function BuildOutCtrl($scope, $routeParams, $window, $timeout, repos, builds, logs, users) {
  takeUser($scope, users);
  var full = takeRoute($scope, $routeParams);
  var number = $routeParams.number;
  var step = parseInt($routeParams.step, 10) || 1;
  var streaming = false;
  var tail = false;
  var gone = false;
  $scope.number = number;
  $scope.step = $routeParams.step;
  $scope.envLines = envLines;
  takeWatch($scope, repos);
  takeRepo($scope, repos, full);

  // Answers and timers that come after the page was left must not open streams for it.
  $scope.$on('$destroy', function() {
    gone = true;
  });

  function terminal() {
    return $window.document.getElementById('term');
  }

  function show(build) {
    $scope.build = build;
    $scope.task = build && build.jobs ? build.jobs[step - 1] : undefined;
  }

  // Live output: one streaming converter for the whole stream, each piece appended.
  function startLive() {
    if (streaming) {
      return;
    }
    streaming = true;
    // The terminal is drawn by the digest that follows the job's state.
    $timeout(function() {
      var term = terminal();
      if (gone || !term) {
        streaming = false;
        return;
      }
      var converter = new Filter({stream: true});
      term.innerHTML = '';
      logs.unsubscribe();
      logs.subscribe(full, number, step, function(piece) {
        // The stream escapes line breaks and carriage returns as two characters each.
        var text = String(piece).replace(/\\n/g, '\n').replace(/\\r/g, '\r');
        term.insertAdjacentHTML('beforeend', converter.toHtml(text));
        if (tail) {
          $window.scrollTo(0, $window.document.body.scrollHeight);
        }
      });
    });
  }

  // The stored log of a finished job, converted as a whole.
  function showStored() {
    logs.get(full, number, step)
        .then(
            function(payload) {
              $timeout(function() {
                var term = terminal();
                if (!gone && term) {
                  var text = payload.data === undefined || payload.data === null ?
                      '' :
                      String(payload.data);
                  term.innerHTML = new Filter({stream: false}).toHtml(text);
                }
              });
            },
            function(err) {
              $scope.error = err;
            });
  }

  builds.get(full, number)
      .then(
          function(payload) {
            if (gone) {
              return;
            }
            show(payload.data);
            if (!$scope.task) {
              return;
            }
            switch ($scope.task.status) {
              case 'pending':
              case 'killed':
                return;  // nothing to show yet, or nothing was ever written
              case 'running':
                startLive();
                return;
              default:
                showStored();
            }
          },
          function(err) {
            $scope.error = err;
          });

  var events = followBuild($scope, repos, full, number, function(build) {
    show(build);
    follow();
  });

  // A job that is no longer running is streamed again when a restart runs it anew.
  function follow() {
    if ($scope.task && $scope.task.status === 'running') {
      startLive();
    } else {
      streaming = false;
    }
  }

  $scope.toggleTail = function() {
    tail = !tail;
  };
  $scope.following = function() {
    return tail;
  };

  takeActions($scope, builds, full, number, function(build) {
    show(build);
    if (!($scope.task && $scope.task.status === 'running')) {
      streaming = false;
    }
  }, events);
}

angular.module('kelpo')
    .controller('BuildsCtrl', ['$scope', '$routeParams', 'repos', 'builds', 'users', BuildsCtrl])
    .controller('BuildCtrl', ['$scope', '$routeParams', 'repos', 'builds', 'users', BuildCtrl])
    .controller('BuildOutCtrl', [
      '$scope', '$routeParams', '$window', '$timeout', 'repos', 'builds', 'logs', 'users',
      BuildOutCtrl
    ]);
})();
