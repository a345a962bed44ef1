#include "internal/net/wsmessage.h"

namespace vornlet::net {

MessageTracker::Step MessageTracker::next(const FrameHead& head) {
    Step step;
    if (head.opcode >= kOpClose) {
        step.kind = Step::Kind::Control;
        return step;
    }
    if (head.opcode == kOpContinuation) {
        if (!type_) {
            step.fault = "continuation frame outside a message";
            return step;
        }
    } else if (type_) {
        step.fault = "new message inside a fragmented one";
        return step;
    }
    if (head.length > maxSize_ - size_) {
        step.fault = "message longer than " + std::to_string(maxSize_) + " bytes";
        return step;
    }
    const MessageType type = type_.value_or(head.opcode == kOpText ? MessageType::Text : MessageType::Binary);
    step.kind = Step::Kind::Data;
    step.type = type;
    step.last = head.fin;
    if (head.fin) {
        type_.reset();
        size_ = 0;
    } else {
        type_ = type;
        size_ += head.length;
    }
    return step;
}

}  // namespace vornlet::net
