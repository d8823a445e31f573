# The fuzz targets: tests/fuzz/<name>_fuzz.cpp with seeds in tests/fuzz/corpus/<name>/.
set(ZERV_FUZZ_TARGETS
  http_request router json multipart ws_frame ws_event sniff range duration_time config
  share_paths gameserver_path)

# The sources the targets reach; the libFuzzer build compiles only these.
set(ZERV_FUZZ_SOURCES
  src/http/router.cpp src/http/request.cpp src/http/body.cpp src/http/multipart.cpp
  src/http/beast_asserts.cpp
  src/ws/frame.cpp src/ws/client.cpp src/ws/hub.cpp
  src/util/utf8.cpp src/util/sniff.cpp src/util/time.cpp src/util/json.cpp src/util/log.cpp
  src/util/process.cpp src/util/response.cpp
  src/config/config.cpp src/config/duration.cpp
  src/handlers/share_paths.cpp src/handlers/upload_form.cpp
  src/gameserver/fsutil.cpp src/gameserver/files.cpp src/gameserver/manager.cpp
  src/gameserver/presets.cpp src/gameserver/config.cpp
  src/database/uuid.cpp src/uploads/files.cpp)
