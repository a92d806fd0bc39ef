/*
 * Turns drop reasons, refusal reasons and update results into fixed lowercase words, one switch
 * per enum, sharing no state.
 */
#include "relay/relay_stats.h"

namespace tavorin::relay {

// The view points at a string literal, so it stays valid for the program's lifetime and callers
// need not copy it.
std::string_view reason_name(DropReason reason) {
  switch (reason) {
    case DropReason::NoRecipient: return "no_recipient";
    case DropReason::QueueFull: return "queue_full";
    // Listed rather than covered by a default, so compilers that warn about unhandled enumerators
    // can flag a newly added reason.
    case DropReason::Count: break;
  }
  return "unknown";
}

std::string_view reason_name(RefusalReason reason) {
  switch (reason) {
    case RefusalReason::ConnectionLimit: return "connection_limit";
    case RefusalReason::SourceLimit: return "source_limit";
    case RefusalReason::Timeout: return "timeout";
    case RefusalReason::Displaced: return "displaced";
    case RefusalReason::Handshake: return "handshake";
    case RefusalReason::BadFrame: return "bad_frame";
    case RefusalReason::BadSignature: return "bad_signature";
    case RefusalReason::NoVisitors: return "no_visitors";
    case RefusalReason::Full: return "full";
    case RefusalReason::Count: break;
  }
  // Reached by Count and by values cast from outside the enumerators.
  return "unknown";
}

std::string_view result_name(UpdateResult result) {
  switch (result) {
    case UpdateResult::Success: return "success";
    case UpdateResult::Refused: return "refused";
    case UpdateResult::BadTsig: return "bad_tsig";
    case UpdateResult::Timeout: return "timeout";
    // "timeout" above is also a refusal word, so the word alone doesn't identify its enum.
    case UpdateResult::Unreachable: return "unreachable";
    case UpdateResult::Malformed: return "malformed";
    case UpdateResult::Count: break;
  }
  return "unknown";
}

}  // namespace tavorin::relay
