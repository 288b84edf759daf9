#include "common/uMultiCast.h"

#include <cmath>

namespace kestrel::common {

std::uint64_t detail::NextHandlerId() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

void TMultiCastNotify::FireWithSender(void* sender) {
    struct TRestore {
        TMultiCastNotify& Event;
        void* Previous;
        ~TRestore() { Event.m_Sender = Previous; }
    } restore{*this, m_Sender};
    m_Sender = sender;
    FireArgs(sender);
}

void TMultiCastProgressEvent::SetPercent(double percent) {
    if (std::isnan(percent))
        throw EInvalidOp("Invalid floating point operation: progress percentage is not a number");
    if (percent < 0)
        m_Percent = 0;
    else if (percent > 100)
        m_Percent = 100;
    else
        m_Percent = percent;
}

double TMultiCastProgressEvent::MappedPercent() const {
    return m_RangeStart + (m_RangeEnd - m_RangeStart) * m_Percent / 100;
}

TOnDestroy::~TOnDestroy() {
    // Listeners remove themselves from other events only; an exception here would end the
    // program from a destructor, so none may escape.
    try {
        m_Notify.Fire();
    } catch (...) {
    }
}

} // namespace kestrel::common
