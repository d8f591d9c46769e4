/*
 * Holds one process-wide InstallDetails that reads install facts in place from a payload it does
 * not own. SetForProcess replaces that instance, Get requires one to exist, and GetIfSet may
 * answer null.
 */
#include "ostrel/app/install_details.h"

#include "base/logging.h"

namespace ostrel {
namespace {
const InstallDetails* g_install_details = nullptr;
}  // namespace

void InstallDetails::SetForProcess(const InstallDetailsPayload* payload) {
  // Lives until the process ends; the payload lives in the companion library.
  delete g_install_details;
  g_install_details = new InstallDetails(payload);
}

const InstallDetails& InstallDetails::Get() {
  CHECK(g_install_details);
  return *g_install_details;
}

const InstallDetails* InstallDetails::GetIfSet() { return g_install_details; }

std::wstring_view InstallDetails::install_suffix() const {
  if (!payload_ || !payload_->mode || !payload_->mode->install_suffix) return {};
  return payload_->mode->install_suffix;
}

std::wstring_view InstallDetails::channel() const {
  if (!payload_ || !payload_->channel) return {};
  // The channel is bounded by channel_length, not by a terminator: the text "betaXYZ" with length
  // 4 reads as "beta".
  return std::wstring_view(payload_->channel, static_cast<size_t>(payload_->channel_length));
}

bool InstallDetails::is_extended_stable_channel() const {
  return payload_ && payload_->is_extended_stable_channel == 1;
}

}  // namespace ostrel
