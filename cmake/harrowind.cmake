# harrowind_test(NAME SOURCES ... [LIBS ...] [DEPENDS target ...] [RESOURCE_LOCK name]
#                [UPLOAD_RECEIVER])
# A GoogleTest program run under Wine; its cases are discovered when the test runs. Programs
# whose cases share machine-wide state (a registry key, say) name a RESOURCE_LOCK so that
# CTest never runs two of them at once. With UPLOAD_RECEIVER every run of the program has a
# crash-collection server of its own beside it (testing/upload_receiver).
function(harrowind_test name)
  cmake_parse_arguments(T "UPLOAD_RECEIVER" "RESOURCE_LOCK" "SOURCES;LIBS;DEPENDS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_UPLOAD_RECEIVER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
      "python3;${PROJECT_SOURCE_DIR}/testing/upload_receiver/upload_receiver.py;--run;--;${CMAKE_BINARY_DIR}/wine-run")
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} harrowind_test_support GTest::gmock GTest::gtest_main)
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  set(properties TIMEOUT 300)
  if(T_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES ${properties})
endfunction()

# --- shipped images ---
# DLLs that most processes of the browser never call: a child pays for loading them (and, under
# Wine, for everything they import in turn) only when it first calls into one. The import table
# check (tools/check_imports.sh) holds the launcher to this list.
set(HARROWIND_DELAY_LOADED_DLLS user32 shell32 dbghelp version bcrypt winhttp ole32)
set(HARROWIND_DELAY_LOAD_DIR ${CMAKE_BINARY_DIR}/delayload)
find_program(HARROWIND_DLLTOOL NAMES x86_64-w64-mingw32-dlltool REQUIRED)
set(delay_import_libs)
foreach(dll IN LISTS HARROWIND_DELAY_LOADED_DLLS)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${dll}.a
                  OUTPUT_VARIABLE system_lib OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS "${system_lib}")
    message(FATAL_ERROR "no import library for ${dll} in the toolchain")
  endif()
  set(lib ${HARROWIND_DELAY_LOAD_DIR}/lib${dll}.a)
  add_custom_command(OUTPUT ${lib}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${HARROWIND_DELAY_LOAD_DIR}
    COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/make-delay-import-lib.sh ${CMAKE_NM} ${HARROWIND_DLLTOOL}
            ${system_lib} ${dll}.dll ${lib}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/make-delay-import-lib.sh ${system_lib})
  list(APPEND delay_import_libs ${lib})
endforeach()
add_custom_target(harrowind_delay_import_libs DEPENDS ${delay_import_libs})

# harrowind_delay_load(TARGET): every "-l<dll>" of the target's link line for a DLL of
# HARROWIND_DELAY_LOADED_DLLS, wherever a library of the tree or a third-party package asks for
# it, finds the delay-import library first.
function(harrowind_delay_load target)
  add_dependencies(${target} harrowind_delay_import_libs)
  target_link_directories(${target} BEFORE PRIVATE ${HARROWIND_DELAY_LOAD_DIR})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${delay_import_libs})
endfunction()

# harrowind_ship_image(TARGET): the image holds no debug sections (with them it is many times
# its code's size, and Wine reads rather than maps an image whose file alignment is below the
# page size); the symbols stay in TARGET_FILE.debug beside it, found through the debug link. The
# build id lands in the image's CodeView record, which crash reports copy into their module
# list, so a debugger can match a report's module to the symbol file of that very build. The
# symbol file is the whole unstripped image rather than objcopy's debug-only form, whose empty
# sections some debuggers refuse to read.
function(harrowind_ship_image target)
  target_link_options(${target} PRIVATE -Wl,--file-alignment,4096 -Wl,--section-alignment,4096 -Wl,--build-id)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE_NAME:${target}> $<TARGET_FILE_NAME:${target}>.debug
    COMMAND ${CMAKE_STRIP} --strip-all $<TARGET_FILE_NAME:${target}>
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug $<TARGET_FILE_NAME:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()

# harrowind_protobuf_lite(TARGET PROTO...): generates the lite-runtime code of each .proto (a path
# relative to the current source directory) into the build tree, where it is included by its
# path from the source root ("dir/name.pb.h"), and compiles it into TARGET.
function(harrowind_protobuf_lite target)
  set(gen_root ${CMAKE_BINARY_DIR}/gen_proto)
  file(RELATIVE_PATH rel_dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(proto IN LISTS ARGN)
    get_filename_component(stem ${proto} NAME_WE)
    set(out ${gen_root}/${rel_dir}/${stem}.pb)
    add_custom_command(OUTPUT ${out}.cc ${out}.h
      COMMAND ${CMAKE_COMMAND} -E make_directory ${gen_root}
      COMMAND ${PROTOC} --proto_path=${PROJECT_SOURCE_DIR} --cpp_out=${gen_root} ${CMAKE_CURRENT_SOURCE_DIR}/${proto}
      DEPENDS ${proto})
    target_sources(${target} PRIVATE ${out}.cc)
  endforeach()
  target_include_directories(${target} PUBLIC ${gen_root})
  target_link_libraries(${target} PUBLIC protobuf_lite)
endfunction()
