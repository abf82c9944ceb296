# Sources of the conformance application and its driver image, shared by
# the host build (tests/conformance) and the image build (arch/aarch64).
set(RAVO_CONFORMANCE_DIR ${CMAKE_SOURCE_DIR}/tests/conformance)
set(RAVO_CONFORMANCE_APP_SOURCES
  ${RAVO_CONFORMANCE_DIR}/ConformanceApp.cpp
  ${RAVO_CONFORMANCE_DIR}/Observe.cpp
  ${RAVO_CONFORMANCE_DIR}/EventChecks.cpp
  ${RAVO_CONFORMANCE_DIR}/ProtocolChecks.cpp
  ${RAVO_CONFORMANCE_DIR}/DriverModelChecks.cpp
  ${RAVO_CONFORMANCE_DIR}/MemoryChecks.cpp
  ${RAVO_CONFORMANCE_DIR}/VariableChecks.cpp
  ${RAVO_CONFORMANCE_DIR}/PlatformChecks.cpp
  ${RAVO_CONFORMANCE_DIR}/NetworkChecks.cpp)
set(RAVO_CONFORMANCE_DRIVER_SOURCES ${RAVO_CONFORMANCE_DIR}/ConformanceDriver.cpp)
