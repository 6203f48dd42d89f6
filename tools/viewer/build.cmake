# Builds the scene page's assets into OUT (the viewer folder korviz reads):
# page.html, and viewer.js, three.js and src/viewer.js bundled by esbuild.
# The packages come from npm at the versions package-lock.json pins (npm ci);
# their install scripts are not run (esbuild's binary comes as a package).
#   cmake -DSOURCE=tools/viewer -DOUT=BUILD/viewer [-DNPM=npm] -P build.cmake
if(NOT NPM)
  find_program(NPM npm REQUIRED)
endif()
set(work "${OUT}/npm")
file(MAKE_DIRECTORY "${work}")
file(READ "${SOURCE}/package-lock.json" lock)
set(stamp "${work}/node_modules/.korviz-lock")
set(installed "")
if(EXISTS "${stamp}")
  file(READ "${stamp}" installed)
endif()
if(NOT installed STREQUAL lock)
  configure_file("${SOURCE}/package.json" "${work}/package.json" COPYONLY)
  configure_file("${SOURCE}/package-lock.json" "${work}/package-lock.json" COPYONLY)
  execute_process(COMMAND "${NPM}" ci --ignore-scripts --no-audit --no-fund
    WORKING_DIRECTORY "${work}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "npm ci failed in ${work}")
  endif()
  file(WRITE "${stamp}" "${lock}")
endif()
configure_file("${SOURCE}/src/viewer.js" "${work}/viewer.js" COPYONLY)
execute_process(COMMAND "${work}/node_modules/.bin/esbuild" "${work}/viewer.js" --bundle --minify
  --format=iife --target=es2020 --legal-comments=none --log-level=warning
  "--outfile=${OUT}/viewer.js"
  WORKING_DIRECTORY "${work}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "esbuild failed")
endif()
configure_file("${SOURCE}/page.html" "${OUT}/page.html" COPYONLY)
