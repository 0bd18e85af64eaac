#include "common/files/NioFileRandomAccess.h"

#include "common/events/Event.h"

namespace common::files {

void NioFileRandomAccess::processEvent(common::events::Event& event) const {
    event.addAttribute("ABSTRACT_FILE", file_);
    event.addAttribute("ABSTRACT_FILE_RAF", static_cast<const platform::FileChannel*>(&channel_));
}

}  // namespace common::files
