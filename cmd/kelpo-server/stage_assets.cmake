# Lays out the tree that the asset store compiles in: the static folder as it is, the generated
# scripts/kelpo.min.js, and the third-party libraries and fonts below vendor/.
#
#   cmake -DSTATIC=dir -DMODULES=node_modules -DOUT=dir -DPIECES=a.js;b.js -DVENDOR=src=dest;...
#         -DSTAMP=file -P stage_assets.cmake
#
# Copies keep their files' modification times; kelpo.min.js gets the time it is written.
foreach(var STATIC MODULES OUT PIECES VENDOR STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "stage_assets: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
file(COPY "${STATIC}/" DESTINATION "${OUT}")

# The application's scripts in one file: the pieces back to back, nothing between them.
set(min "${OUT}/scripts/kelpo.min.js")
file(WRITE "${min}.tmp" "")
foreach(piece IN LISTS PIECES)
  if(NOT EXISTS "${STATIC}/${piece}")
    message(FATAL_ERROR "stage_assets: ${STATIC}/${piece} is missing")
  endif()
  file(READ "${STATIC}/${piece}" text)
  file(APPEND "${min}.tmp" "${text}")
endforeach()
file(RENAME "${min}.tmp" "${min}")

foreach(pair IN LISTS VENDOR)
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 src)
  list(GET parts 1 dest)
  if(NOT EXISTS "${MODULES}/${src}")
    message(FATAL_ERROR "stage_assets: ${MODULES}/${src} is missing: "
                        "run scripts/install-deps (it runs npm ci) and build again")
  endif()
  get_filename_component(dir "${OUT}/vendor/${dest}" DIRECTORY)
  file(COPY "${MODULES}/${src}" DESTINATION "${dir}")
endforeach()

file(TOUCH "${STAMP}")
