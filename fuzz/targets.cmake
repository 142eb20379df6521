# Every fuzz target (fuzz/NAME.cpp) and the libraries it links. Read by
# fuzz/CMakeLists.txt, which builds them for libFuzzer, and by tests/fuzz, which
# replays their corpus and regression inputs in the regular build.
set(VELTRANE_FUZZ_TARGETS
  "engine_messages|vt_engine"
  "piece_messages|vt_engine"
  "cloud_messages|vt_engine|vt_app"
  "index_file|vt_index"
  "config|vt_app"
  "settings_api|vt_app"
  "sdp|vt_rtc"
  "mdns|vt_rtc"
  "stun|vt_netcheck"
  "room_signal|vt_room"
  "origin_rooms|vt_origin"
  "http_request|vt_origin"
  "proxy_header|vt_http"
  "bucket_xml|vt_bucket"
  "update_manifest|vt_update")
