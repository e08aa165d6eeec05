// One instance per user: the first start holds a lock and listens on a Unix socket beside it; a later start finds
// the lock taken, asks the first one to bring its window forward, and ends.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace shell::gtk {

struct InstanceLock {
  int lock_fd = -1;
  int listen_fd = -1;
  int data_lock_fd = -1;
};

// held: another instance holds the lock but could not be asked to come forward; this start must not go on.
enum class InstanceRole { primary, secondary, held };

// $XDG_RUNTIME_DIR when it is set and usable, else the data directory.
std::expected<std::filesystem::path, std::string> instance_dir();

// Takes the lock in dir (primary, with the listening socket open) or, when another instance holds it, tells that
// instance to come forward (secondary) or, when it does not answer within 5 s, reports it (held). A failure means
// the check itself could not be made.
std::expected<InstanceRole, std::string> claim_instance(const std::filesystem::path& dir, InstanceLock& lock);

// The same data folder may be reached from a start with another runtime folder, where claim_instance cannot see
// the first instance: a lock in the data folder itself. True: taken; false: another instance holds it. A failure
// means the check could not be made.
std::expected<bool, std::string> claim_data_dir(InstanceLock& lock);

// Main thread, primary only: calls on_activate for each later start, from the GTK main loop.
void watch_activations(const InstanceLock& lock, std::function<void()> on_activate);

}  // namespace shell::gtk
