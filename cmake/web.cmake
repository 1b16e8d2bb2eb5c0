# quorvel_web_build(<dir-var> <depends-var>): the front end's built folder, to embed, and the
# files its embedding depends on. By default CMake builds web/ itself into the build tree:
# `npm ci` when web/node_modules is missing or older than the lock file, then the type check
# and Vite, again whenever a file of the front end changes. QUORVEL_WEB_DIST names a folder
# built elsewhere instead, embedded as it is.
set(QUORVEL_WEB_DIST "" CACHE PATH "A front end build folder to embed as it is (empty: build web/)")
set(QUORVEL_MIN_NODE 20.19)

function(quorvel_web_build dir_var depends_var)
  set(web ${CMAKE_SOURCE_DIR}/web)
  if(QUORVEL_WEB_DIST)
    if(NOT EXISTS ${QUORVEL_WEB_DIST}/index.html)
      message(FATAL_ERROR "QUORVEL_WEB_DIST (${QUORVEL_WEB_DIST}) holds no index.html. Build the front end "
                          "there first, or leave QUORVEL_WEB_DIST empty and the build makes it from web/.")
    endif()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${QUORVEL_WEB_DIST}/*)
    set(${dir_var} ${QUORVEL_WEB_DIST} PARENT_SCOPE)
    set(${depends_var} ${files} PARENT_SCOPE)
    return()
  endif()

  set(how "Install Node.js ${QUORVEL_MIN_NODE} or newer and npm (bash scripts/install-deps.sh does), or build "
          "web/ elsewhere (npm ci && npm run build) and configure with -DQUORVEL_WEB_DIST=<that web/dist>.")
  find_program(QUORVEL_NODE node)
  find_program(QUORVEL_NPM npm)
  if(NOT QUORVEL_NODE OR NOT QUORVEL_NPM)
    message(FATAL_ERROR "The program carries its page, built from web/ with Node.js and npm, "
                        "and they were not found. ${how}")
  endif()
  execute_process(COMMAND ${QUORVEL_NODE} --version OUTPUT_VARIABLE node_version
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE node_failed)
  string(REGEX REPLACE "^v" "" node_version "${node_version}")
  if(node_failed OR node_version VERSION_LESS QUORVEL_MIN_NODE)
    message(FATAL_ERROR "Node.js ${node_version} (${QUORVEL_NODE}) is too old to build web/. ${how}")
  endif()

  # npm ci writes node_modules/.package-lock.json last, so it stands for a complete install.
  set(installed ${web}/node_modules/.package-lock.json)
  add_custom_command(
    OUTPUT ${installed}
    COMMAND ${QUORVEL_NPM} ci --no-audit --no-fund
    DEPENDS ${web}/package.json ${web}/package-lock.json
    WORKING_DIRECTORY ${web}
    COMMENT "Installing the front end's packages (npm ci)"
    VERBATIM)

  set(out ${CMAKE_CURRENT_BINARY_DIR}/web-dist)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS LIST_DIRECTORIES false
       ${web}/src/* ${web}/public/* ${web}/prerender/*)
  add_custom_command(
    OUTPUT ${out}/index.html
    COMMAND ${QUORVEL_NODE} node_modules/typescript/bin/tsc --noEmit -p tsconfig.json
    COMMAND ${QUORVEL_NODE} node_modules/vite/bin/vite.js build --logLevel warn --outDir ${out} --emptyOutDir
    DEPENDS ${installed} ${sources} ${web}/index.html ${web}/vite.config.ts ${web}/tsconfig.json
    WORKING_DIRECTORY ${web}
    COMMENT "Building the front end (type check, Vite)"
    VERBATIM)
  set(${dir_var} ${out} PARENT_SCOPE)
  # Vite writes every file of the folder in each build, index.html among them.
  set(${depends_var} ${out}/index.html PARENT_SCOPE)
endfunction()
