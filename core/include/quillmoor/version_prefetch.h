#pragma once
// The version document's GET, started while the window opens so that an
// up-to-date start waits for the slower of the two, not for both. The run takes
// the result where it would otherwise fetch the document, and writes the fetch's
// log line only then, so the log and the events read as if it had fetched there.

#include <memory>
#include <string>

#include "quillmoor/events.h"
#include "quillmoor/expected.h"
#include "quillmoor/runtime.h"
#include "quillmoor/signal.h"
#include "quillmoor/update_options.h"

namespace quillmoor {

class VersionPrefetch {
 public:
  // Starts the GET of `address` on `runtime` at once. Nothing is logged.
  static std::shared_ptr<VersionPrefetch> start(Runtime& runtime, std::string address,
                                                const NetworkOptions& network = {});
  ~VersionPrefetch();  // stops a transfer still in flight
  VersionPrefetch(const VersionPrefetch&) = delete;
  VersionPrefetch& operator=(const VersionPrefetch&) = delete;

  const std::string& address() const { return address_; }

  // Ends a transfer still in flight, within milliseconds; a later take() is
  // Cancelled. Does nothing once the result has been taken.
  void stop();

  // Waits for the transfer to end and gives the document's text, exactly as
  // fetch_current_version would, log line included. Cancelled as soon as `stop`
  // has no receiver left (the transfer is then ended too), or after stop().
  // A prefetch serves one run: the result can be taken once.
  Expected<std::string, UpdateError> take(const SignalSender& stop);

 private:
  struct State;
  VersionPrefetch(std::string address, std::shared_ptr<State> state);

  std::string address_;
  std::shared_ptr<State> state_;
};

}  // namespace quillmoor
