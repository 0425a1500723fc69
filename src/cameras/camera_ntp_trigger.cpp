/*
 * Keeps the process's single notification slot as a function-local static, built on first use;
 * TriggerCameraNTPSync puts into it and CameraNTPTriggerChan hands it to the waiting monitor.
 */
#include "cameras/camera_ntp_trigger.h"

namespace trellick::cameras {

namespace {
base::NotificationSlot& cameraNTPTrigger() {
  static base::NotificationSlot slot;
  return slot;
}
}  // namespace

// Only constructs the slot ahead of time; the reference is discarded.
void InitCameraNTPTrigger() { (void)cameraNTPTrigger(); }

void TriggerCameraNTPSync() { cameraNTPTrigger().TryPut(); }

base::NotificationSlot& CameraNTPTriggerChan() { return cameraNTPTrigger(); }

}  // namespace trellick::cameras
