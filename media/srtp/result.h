// Results of the SRTP engine and its crypto kernel.
#pragma once

namespace pleq {

// The numbering follows the codes SRTP peers and logs already use, so a
// number in the program log means the same as in any SRTP implementation.
enum srtp_result {
  SRTP_OK = 0,
  SRTP_ERR_BAD_PARAM = 2,   // short packet, missing session, bad policy list
  SRTP_ERR_ALLOC = 3,       // out of memory
  SRTP_ERR_INIT = 5,        // a key could not be derived or set
  SRTP_ERR_AUTH = 7,        // tag could not be computed or does not match
  SRTP_ERR_CIPHER = 8,      // IV, encryption or decryption (padding) failed
  SRTP_ERR_REPLAY = 9,      // index seen before
  SRTP_ERR_REPLAY_OLD = 10, // index older than the window
  SRTP_ERR_NO_CTX = 13,     // no stream for the SSRC and no fitting template
  SRTP_ERR_TOO_SHORT = 21,  // header, MKI and tag do not fit the packet
  SRTP_ERR_MKI = 25,        // the packet's MKI is not the stream's
  SRTP_OK_NEW_STREAM = 100,     // success; a stream was made for a new SSRC
  SRTP_OK_KEY_SOFT_LIMIT = 201, // success; half the key lifetime used again
};

}  // namespace pleq
