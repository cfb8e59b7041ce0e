// Makes the virtual device the desktop's default audio device for calls:
// once the phone is paired and Lync signed in, the playback endpoint whose
// description contains "Corvane" (the word the device's names carry)
// becomes the default sink, and the capture endpoint with that word the
// default source, so that the softphone's call audio goes to the phone.
//
// Runs on the caller's thread and does not touch the device object.
#pragma once

#include <string>

#include "platform/audio_endpoints.h"

// What a walk did.
struct default_endpoint_result {
  int listed = 0;         // endpoints looked at, both kinds
  int skipped = 0;        // nameless or unreadable ones passed over
  int set = 0;            // endpoints made the default
  std::string playback;   // the default sink now, when one was set
  std::string capture;    // the default source now, when one was set
};

// The word an endpoint's description must hold (exact, case-sensitive).
inline constexpr const char* kDeviceEndpointWord = "Corvane";

// Walks the playback endpoints, then the capture endpoints, and makes every
// one whose description holds the word the default of its kind, so that of
// several the last one listed ends as the default. An endpoint without a
// description or that the server no longer knows is passed over and the walk
// goes on. 1 when the walk completed (result->set tells whether anything
// changed); 0 when the sound server or its lists could not be reached.
int set_default_audio_device(platform::AudioEndpoints& endpoints, default_endpoint_result* result = nullptr);
// The same on the desktop's sound server.
int set_default_audio_device(default_endpoint_result* result = nullptr);
