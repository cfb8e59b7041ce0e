// The main dialog on the fake desktop and a fake pair manager, with a
// temporary data folder, the English UI and a manual reconnect clock.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/pleq_dlg.h"
#include "common/config.h"
#include "tests/app/fake_desktop.h"
#include "tests/common/log_capture.h"
#include "tests/common/test_support.h"

// The services the main dialog calls, written into the journal of the test
// that runs.
inline journal*& services_journal() {
  static journal* j = nullptr;
  return j;
}

// What the default-endpoint walk does besides being recorded, in the test
// that runs; its result is the walk's. Empty: the walk ends at once, having
// found nothing.
using walk_fn = std::function<default_endpoint_result(uint16_t, uint16_t, endpoint_walk_stop&)>;
inline walk_fn& walk_hook() {
  static walk_fn h;
  return h;
}

inline app_services recording_services() {
  app_services s;
  s.start_syslog_server = [] { services_journal()->Add("syslog start"); };
  s.stop_syslog_server = [] { services_journal()->Add("syslog stop"); };
  s.export_log = [](const std::string& path) {
    services_journal()->Add("export log to " + (path.empty() ? std::string("(cancelled)") : path));
    return 0;
  };
  s.set_default_audio_device = [](uint16_t vendor_id, uint16_t product_id, endpoint_walk_stop& stop) {
    services_journal()->Add("audio default " + std::to_string(vendor_id) + ":" + std::to_string(product_id));
    if (walk_hook()) return walk_hook()(vendor_id, product_id, stop);
    default_endpoint_result r;
    r.why = "no sound server in this test";
    return r;
  };
  return s;
}

class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    services_journal() = &j;
    g_Config.ResetForTest();
    g_Config.Load();
  }
  ~AppTest() override {
    // A default-endpoint walk still running writes into the journal.
    dlg.EndEndpointWalk();
    services_journal() = nullptr;
    g_Config.ResetForTest();
  }

  // OnInitDialog, then a clean journal.
  void Init() {
    ASSERT_TRUE(dlg.OnInitDialog());
    j.Clear();
  }
  pair_manager* pm() { return ops.pm(); }
  // The journal lines with a given beginning.
  std::vector<std::string> Only(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : j.Lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

  test_support::TempDir dir;
  test_support::ScopedEnv appdata{"APPDATA", dir.path()};
  test_support::ScopedEnv lang{"LC_ALL", std::string("en_US.UTF-8")};
  test_support::ScopedEnv xdg{"XDG_CONFIG_HOME", dir.path() + "/config"};
  LogCapture log;
  journal j;
  fake_desktop d{j};
  fake_pair_ops ops{j};
  CPleqDlg dlg{d, ops, recording_services(), 0};
};

// English texts the tray and the boxes show.
inline const std::string kTipPrefix = "Corvane Pleq Connector\r\nStatus: ";
inline const std::string kFailedTip =
    "Corvane Pleq Connector\r\nPair failed!Please check the Pleq setting on the phone and network!";
