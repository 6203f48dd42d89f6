# korviz_python_with(MODULE OUT): the first interpreter that imports MODULE,
# the one CMake found or Debian's /usr/bin/python3 (where python3-open3d,
# python3-pil and the like install), else the one found. Test drivers that need
# such a package use it, so that a pyenv or venv python3 first on PATH does not
# turn them into failures.
function(korviz_python_with module out)
  find_package(Python3 COMPONENTS Interpreter)
  foreach(candidate IN ITEMS "${Python3_EXECUTABLE}" /usr/bin/python3)
    if(candidate)
      execute_process(COMMAND ${candidate} -c "import ${module}" RESULT_VARIABLE missing
        OUTPUT_QUIET ERROR_QUIET)
      if(missing EQUAL 0)
        set(${out} ${candidate} PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  set(${out} "${Python3_EXECUTABLE}" PARENT_SCOPE)
endfunction()
