# The Java package (java/, Maven over JNA): its JUnit tests, which run the whole table of
# cases, and a fresh Maven project that depends on it after `mvn install`. Maven writes
# into the build folder (quillon.build.dir), never java/target.
find_program(MVN mvn)
find_program(JAVA java)
if (MVN AND JAVA AND NOT QUILLON_SANITIZE)
    set(_java_env
        "QUILLON_LIBRARY=$<TARGET_SONAME_FILE:quillon>;QUILLON_CASES_DIR=${QUILLON_CASES_DIR};QUILLON_THREADS=2")
    add_test(NAME Java.Package
             COMMAND ${MVN} -B -ntp -f ${PROJECT_SOURCE_DIR}/java/pom.xml
                     -Dquillon.build.dir=${CMAKE_BINARY_DIR}/java/package test)
    add_test(NAME Java.FreshProject
             COMMAND sh ${PROJECT_SOURCE_DIR}/java/scripts/fresh-project-test.sh ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
    foreach (name Package FreshProject)
        set_tests_properties(Java.${name} PROPERTIES FIXTURES_REQUIRED quillon_cases
            ENVIRONMENT "${_java_env}"
            ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${CMAKE_BINARY_DIR}/models-command"
            TIMEOUT 600 PROCESSORS 2)
    endforeach()
endif()
