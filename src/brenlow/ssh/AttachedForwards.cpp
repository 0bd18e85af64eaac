/*
 * Each list sits as a shared_ptr in a std::any property, so a reader that has fetched it keeps it
 * alive after its removal. Attach and detach take the global lock first, then the list's own;
 * attached takes only the second.
 */
#include "brenlow/ssh/AttachedForwards.h"

#include <algorithm>
#include <any>
#include <mutex>

#include "common/ssh/Connection.h"

namespace brenlow::ssh {

using common::forwarding::ForwardingHandle;
using common::forwarding::ForwardingType;

namespace {

struct HandleList {
    std::mutex mutex;
    AttachedForwards::Handles handles;  // guarded by mutex
};

// Creating or dropping a list and changing it happen under this lock, so an attach never adds
// to a list that a concurrent detach of the last handle is removing.
std::mutex& listsMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<HandleList> listOf(const common::ssh::Connection& connection, ForwardingType type) {
    const std::any value = connection.getProperty(common::forwarding::key(type));
    // An empty value or one of another type casts to null, which callers take as no list.
    if (const auto* list = std::any_cast<std::shared_ptr<HandleList>>(&value)) return *list;
    return nullptr;
}

}  // namespace

AttachedForwards::Handles AttachedForwards::attached(ForwardingType type, const common::ssh::Connection& connection) {
    auto list = listOf(connection, type);
    if (!list) return {};
    std::lock_guard lock(list->mutex);
    return list->handles;
}

void AttachedForwards::attach(common::ssh::Connection& connection, const std::shared_ptr<ForwardingHandle>& handle) {
    std::lock_guard lists(listsMutex());
    auto list = listOf(connection, handle->type());
    if (!list) {
        list = std::make_shared<HandleList>();
        // A concurrent attached may find the list still empty here, which reads the same as no
        // list.
        connection.setProperty(common::forwarding::key(handle->type()), list);
    }
    std::lock_guard lock(list->mutex);
    list->handles.push_back(handle);
}

bool AttachedForwards::detach(common::ssh::Connection& connection, const std::shared_ptr<ForwardingHandle>& handle) {
    std::lock_guard lists(listsMutex());
    auto list = listOf(connection, handle->type());
    if (!list) return false;
    std::lock_guard lock(list->mutex);
    // Compares pointers and removes one entry, so a handle attached twice needs two detaches.
    auto it = std::find(list->handles.begin(), list->handles.end(), handle);
    if (it == list->handles.end()) return false;
    list->handles.erase(it);
    // The local pointer, declared before the lock, keeps the list's mutex alive until it is
    // unlocked.
    if (list->handles.empty()) connection.removeProperty(common::forwarding::key(handle->type()));
    return true;
}

}  // namespace brenlow::ssh
