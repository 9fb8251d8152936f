# The Postgres client's tests. A ctest fixture starts one throw-away
# PostgreSQL cluster (pg_cluster.sh) for every test that needs it and stops
# it after the last; the tests read its state file. They take turns on it:
# several make and drop the same schemas.
set(ZEQ_PG_CLUSTER_STATE ${CMAKE_CURRENT_BINARY_DIR}/pg_cluster.state)
file(GLOB ZEQ_PG_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/postgres/*.cpp)
add_executable(postgres_tests ${ZEQ_PG_TEST_SOURCES})
target_link_libraries(postgres_tests PRIVATE zeq_engine zeq_test_oracles GTest::gtest GTest::gtest_main)
target_include_directories(postgres_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(postgres_tests zeq_cli)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(postgres_tests PRIVATE -Wno-restrict)
endif()
target_compile_definitions(postgres_tests PRIVATE
  ZEQ_CLI_PATH="$<TARGET_FILE:zeq_cli>"
  ZEQ_PYTHON="/usr/bin/python3"
  ZEQ_PG_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/postgres"
  ZEQ_PG_CLUSTER_STATE="${ZEQ_PG_CLUSTER_STATE}")
gtest_discover_tests(postgres_tests DISCOVERY_TIMEOUT 120 TEST_PREFIX "postgres."
  PROPERTIES TIMEOUT 600 FIXTURES_REQUIRED pg_cluster RESOURCE_LOCK pg_cluster_objects)

add_test(NAME postgres.cluster_setup
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/postgres/pg_cluster.sh setup ${ZEQ_PG_CLUSTER_STATE})
set_tests_properties(postgres.cluster_setup PROPERTIES FIXTURES_SETUP pg_cluster TIMEOUT 120)
add_test(NAME postgres.cluster_cleanup
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/postgres/pg_cluster.sh cleanup ${ZEQ_PG_CLUSTER_STATE})
set_tests_properties(postgres.cluster_cleanup PROPERTIES FIXTURES_CLEANUP pg_cluster)

if(TARGET host_pg_connect)
  set_tests_properties(host.pg_connect PROPERTIES FIXTURES_REQUIRED pg_cluster
    ENVIRONMENT "ZEQ_PG_CLUSTER_STATE=${ZEQ_PG_CLUSTER_STATE}" SKIP_RETURN_CODE 77)
endif()
