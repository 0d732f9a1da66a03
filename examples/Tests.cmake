# Runs each example in the project's build: speech aloud goes to the null sink, debug checks are
# on, and RunExample.cmake checks the exit status, the output, that no debug warning came, and
# that a file the example was asked to write is there (its old copy removed first).
set(_zqv_example_env ZQV_AUDIO_SINK=null ZQV_HOST_DEBUG=1)
set(_zqv_example_out ${CMAKE_CURRENT_BINARY_DIR}/out)
file(MAKE_DIRECTORY ${_zqv_example_out})

function(zqv_example_test example expect)
  add_test(NAME Example.${example}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${example}> "-DEXPECT=${expect}"
      "-DARGS=${ARGN}" "-DWRITES=${ARGN}" -P ${CMAKE_CURRENT_SOURCE_DIR}/RunExample.cmake)
  set_tests_properties(Example.${example} PROPERTIES ENVIRONMENT "${_zqv_example_env}" TIMEOUT 120)
  add_dependencies(${example} ZQVSpeech ZQVException)
endfunction()

zqv_example_test(speak_words
  "word at 0\\+5: Crème\nword at 6\\+6: brûlée\n.*word at 16\\+4: déjà\nword at 21\\+2: vu\nfinished to the end\n")
zqv_example_test(render_progress "[0-9]%\n.*[0-9]%\n.*wrote .*render_progress.wav\n"
  ${_zqv_example_out}/render_progress.wav)
zqv_example_test(list_voices "org.zqv.speech.voice.en-us .*English.*en-US.*[0-9]+ voices; \\* marks the default\n")
zqv_example_test(pause_continue
  "word 3: three\n.*paused after word [34]; still speaking: yes; words while paused: 0\n.*word 7: seven\nfinished after 7 words\n")
