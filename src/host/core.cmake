# The host core: app assembly, AppHandle, plugins, page commands. Backends live in
# headless/ and gtk/.
vz_library(host
  DEPS support
  TEST_DEPS host_headless testing_host
  LABELS concurrency)
