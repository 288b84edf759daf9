#pragma once
// Multicast events: an event keeps an ordered list of subscribed handlers and calls all of them
// when it fires. Handlers take the event's sender first (an untyped pointer to the object that
// announces; handlers compare or cast it), then the event's own arguments.
//
// A handler is either a bound member function (object + method; two such handlers are equal
// when both are equal) or a free callable with an owner key (equal only to copies of itself).
// Either way the handler remembers its object, so all handlers of an object can be dropped at
// once (RemoveSubscriber). When the object implements IDestroyNotification (normally through a
// TOnDestroy member), an event it subscribes to drops its handlers automatically when the
// object is destroyed, so that an event never calls into a destroyed object.
//
// Changes during a firing are allowed: a handler removed while the event fires is not called
// any more (also not later in the same firing); a handler added while it fires is called from
// the next firing on. Everything runs on one thread; there is no locking.

#include "common/udRoot.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace kestrel::common {

// Misuse of an event (a handler without a function).
class EMultiCast : public ERoot {
public:
    using ERoot::ERoot;
};

class IDestroyNotification;

namespace detail {

// Address that identifies an object whatever base-class pointer it is seen through.
template <typename T> const void* ObjectKey(T* object) {
    if constexpr (std::is_polymorphic_v<T>)
        return dynamic_cast<const void*>(object);
    else
        return static_cast<const void*>(object);
}

template <typename T> IDestroyNotification* DestroyNotificationOf(T* object) {
    if constexpr (std::is_base_of_v<IDestroyNotification, T>)
        return static_cast<IDestroyNotification*>(object);
    else if constexpr (std::is_polymorphic_v<T>)
        return dynamic_cast<IDestroyNotification*>(object);
    else
        return nullptr;
}

std::uint64_t NextHandlerId();

} // namespace detail

// A subscribable handler taking (sender, args...).
template <typename... TArgs> class THandler {
public:
    using TFunction = std::function<void(void* sender, TArgs...)>;

    // A member function of object. The handler is equal to every other handler made from the
    // same object and method.
    template <typename T, typename C>
    requires std::is_base_of_v<C, T>
    static THandler Method(T* object, void (C::*method)(void*, TArgs...)) {
        THandler handler;
        handler.SetMethod(object, method);
        handler.m_Function = [object, method](void* sender, TArgs... args) {
            (static_cast<C*>(object)->*method)(sender, std::forward<TArgs>(args)...);
        };
        return handler;
    }
    template <typename T, typename C>
    requires std::is_base_of_v<C, T>
    static THandler Method(T* object, void (C::*method)(void*, TArgs...) const) {
        THandler handler;
        handler.SetMethod(object, method);
        handler.m_Function = [object, method](void* sender, TArgs... args) {
            (static_cast<const C*>(object)->*method)(sender, std::forward<TArgs>(args)...);
        };
        return handler;
    }

    // A callable owned by owner (nullptr for none). Equal only to its own copies, so keep the
    // handler to unsubscribe it later, or drop all of owner's handlers at once. When owner
    // implements IDestroyNotification the handler is dropped when owner is destroyed.
    template <typename T> static THandler Function(T* owner, TFunction function) {
        THandler handler = MakeFunction(std::move(function));
        if (owner) {
            handler.m_Object = detail::ObjectKey(owner);
            handler.m_Notification = detail::DestroyNotificationOf(owner);
        }
        return handler;
    }
    static THandler Function(std::nullptr_t, TFunction function) {
        return MakeFunction(std::move(function));
    }

    const void* Object() const { return m_Object; }
    IDestroyNotification* DestroyNotification() const { return m_Notification; }
    void operator()(void* sender, TArgs... args) const {
        m_Function(sender, std::forward<TArgs>(args)...);
    }

    bool operator==(const THandler& other) const {
        return m_Object == other.m_Object && m_KeySize == other.m_KeySize &&
               *m_KeyType == *other.m_KeyType &&
               std::memcmp(m_Key.data(), other.m_Key.data(), m_KeySize) == 0;
    }

private:
    THandler() = default;

    static THandler MakeFunction(TFunction function) {
        if (!function)
            throw EMultiCast("An event handler needs a function");
        THandler handler;
        const std::uint64_t id = detail::NextHandlerId();
        std::memcpy(handler.m_Key.data(), &id, sizeof id);
        handler.m_KeySize = sizeof id;
        handler.m_KeyType = &typeid(void);
        handler.m_Function = std::move(function);
        return handler;
    }

    template <typename T, typename M> void SetMethod(T* object, M method) {
        static_assert(sizeof(M) <= sizeof(m_Key), "member function pointer too large");
        if (!object || !method)
            throw EMultiCast("An event handler needs an object and a method");
        m_Object = detail::ObjectKey(object);
        m_Notification = detail::DestroyNotificationOf(object);
        std::memcpy(m_Key.data(), &method, sizeof(M));
        m_KeySize = sizeof(M);
        m_KeyType = &typeid(M);
    }

    const void* m_Object = nullptr;
    IDestroyNotification* m_Notification = nullptr;
    std::array<unsigned char, 32> m_Key{};
    std::size_t m_KeySize = 0;
    const std::type_info* m_KeyType = &typeid(void);
    TFunction m_Function;
};

using TNotifyHandler = THandler<>;

// Implemented by objects that tell listeners when they are destroyed (normally by forwarding to
// a TOnDestroy member). Listeners receive the dying object as sender.
class IDestroyNotification {
public:
    // Adds listener unless an equal listener is already there.
    virtual void AddDestroyListener(const TNotifyHandler& listener) = 0;
    // Removes the first equal listener, if any.
    virtual void RemoveDestroyListener(const TNotifyHandler& listener) = 0;

protected:
    ~IDestroyNotification() = default;
};

// The subscription list shared by all events. Handlers take (sender, TArgs...).
template <typename... TArgs> class TMultiCastEvent {
public:
    using THandlerType = THandler<TArgs...>;

    TMultiCastEvent() = default;
    TMultiCastEvent(const TMultiCastEvent&) = delete;
    TMultiCastEvent& operator=(const TMultiCastEvent&) = delete;

    // Withdraws this event's listener from every object it listens to.
    virtual ~TMultiCastEvent() {
        for (const auto& listened : m_Listened)
            listened.Notification->RemoveDestroyListener(listened.Listener);
    }

    // Appends handler unless an equal handler is subscribed already. When the handler's object
    // implements IDestroyNotification the event also listens (once per object) for that
    // object's destruction, and then drops all its handlers.
    void Subscribe(const THandlerType& handler) {
        for (const auto& entry : m_Entries)
            if (entry && *entry == handler)
                return;
        m_Entries.push_back(std::make_shared<THandlerType>(handler));
        IDestroyNotification* notification = handler.DestroyNotification();
        if (!notification)
            return;
        for (const auto& listened : m_Listened)
            if (listened.Notification == notification)
                return;
        // Matching by the notification rather than by the sender's address keeps this right
        // when the object is seen through base classes at different addresses.
        TNotifyHandler listener = TNotifyHandler::Function(
            nullptr, [this, notification](void*) { SubscriberDestroyed(notification); });
        notification->AddDestroyListener(listener);
        m_Listened.push_back({notification, std::move(listener)});
    }
    template <typename T, typename C>
    void Subscribe(T* object, void (C::*method)(void*, TArgs...)) {
        Subscribe(THandlerType::Method(object, method));
    }

    // Removes the first equal subscription, if any. The event keeps listening for the object's
    // destruction until the event itself goes (harmless: it then finds nothing to remove).
    void Unsubscribe(const THandlerType& handler) {
        for (auto& entry : m_Entries)
            if (entry && *entry == handler) {
                entry.reset();
                break;
            }
        Compact();
    }
    template <typename T, typename C>
    void Unsubscribe(T* object, void (C::*method)(void*, TArgs...)) {
        Unsubscribe(THandlerType::Method(object, method));
    }

    // Removes every subscription whose object is sender (compared by address).
    void RemoveSubscriber(void* sender) {
        RemoveWhere([sender](const THandlerType& h) { return h.Object() == sender; });
    }

    // Removes every subscription of object.
    template <typename T> void UnsubscribeAll(T* object) {
        const void* key = detail::ObjectKey(object);
        RemoveWhere([key](const THandlerType& h) { return h.Object() == key; });
    }

    std::size_t Count() const {
        std::size_t n = 0;
        for (const auto& entry : m_Entries)
            n += entry ? 1 : 0;
        return n;
    }

protected:
    // Calls every subscription in subscription order with (sender, args...).
    void FireArgs(void* sender, TArgs... args) {
        TFiringGuard guard(*this);
        const std::size_t count = m_Entries.size();
        for (std::size_t i = 0; i < count; ++i) {
            // Holding a reference keeps the callable alive if the handler unsubscribes itself.
            std::shared_ptr<THandlerType> entry = m_Entries[i];
            if (entry)
                (*entry)(sender, args...);
        }
    }

private:
    struct TListened {
        IDestroyNotification* Notification;
        TNotifyHandler Listener;
    };

    class TFiringGuard {
    public:
        explicit TFiringGuard(TMultiCastEvent& event) : m_Event(event) { ++m_Event.m_Firing; }
        ~TFiringGuard() {
            --m_Event.m_Firing;
            m_Event.Compact();
        }
        TFiringGuard(const TFiringGuard&) = delete;
        TFiringGuard& operator=(const TFiringGuard&) = delete;

    private:
        TMultiCastEvent& m_Event;
    };

    template <typename TPredicate> void RemoveWhere(TPredicate predicate) {
        for (auto& entry : m_Entries)
            if (entry && predicate(*entry))
                entry.reset();
        Compact();
    }

    void SubscriberDestroyed(IDestroyNotification* notification) {
        RemoveWhere([notification](const THandlerType& h) {
            return h.DestroyNotification() == notification;
        });
        std::erase_if(m_Listened, [notification](const TListened& l) {
            return l.Notification == notification;
        });
    }

    // Removed entries stay as empty slots while a firing walks the list.
    void Compact() {
        if (m_Firing == 0)
            std::erase(m_Entries, nullptr);
    }

    std::vector<std::shared_ptr<THandlerType>> m_Entries;
    std::vector<TListened> m_Listened;
    int m_Firing = 0;
};

// An event with a sender fixed at creation (normally the event's owner).
template <typename... TArgs> class TCustomMultiCastNotify : public TMultiCastEvent<TArgs...> {
public:
    explicit TCustomMultiCastNotify(void* sender) : m_Sender(sender) {}
    void* Sender() const { return m_Sender; }

protected:
    void* m_Sender;
};

// Handlers take only the sender.
class TMultiCastNotify : public TCustomMultiCastNotify<> {
public:
    using TCustomMultiCastNotify::TCustomMultiCastNotify;

    void Fire() { FireArgs(m_Sender); }
    // Fires with sender in place of Sender for this one firing; Sender is restored afterwards,
    // also when a handler throws.
    void FireWithSender(void* sender);
};

// Handlers take (sender, message, percent), percent in 0 to 100 mapped into RangeStart to
// RangeEnd. A report: SetMessage, SetPercent, Fire.
class TMultiCastProgressEvent : public TCustomMultiCastNotify<const std::string&, double> {
public:
    using TCustomMultiCastNotify::TCustomMultiCastNotify;

    const std::string& Message() const { return m_Message; }
    // Assigned in place: a relay that sets the same message on every report allocates nothing.
    void SetMessage(std::string_view message) { m_Message.assign(message); }
    // Percent of the current slice, 0 to 100.
    double Percent() const { return m_Percent; }
    // Stores percent forced into 0 to 100. Throws EInvalidOp for not-a-number.
    void SetPercent(double percent);
    // The slice of the whole that 0 to 100 % of the current task maps to (in percent of the
    // whole; 0 and 100 at creation).
    double RangeStart() const { return m_RangeStart; }
    void SetRangeStart(double value) { m_RangeStart = value; }
    double RangeEnd() const { return m_RangeEnd; }
    void SetRangeEnd(double value) { m_RangeEnd = value; }
    void SetRange(double start, double end) {
        m_RangeStart = start;
        m_RangeEnd = end;
    }

    // RangeStart + (RangeEnd - RangeStart) * Percent / 100: what handlers receive.
    double MappedPercent() const;
    void Fire() { FireArgs(m_Sender, m_Message, MappedPercent()); }

private:
    std::string m_Message;
    double m_Percent = 0;
    double m_RangeStart = 0;
    double m_RangeEnd = 100;
};

// Handlers take (sender, kind of change); the EDF files list announces its changes with it.
class TMultiCastEDFFilesListChange : public TCustomMultiCastNotify<int> {
public:
    using TCustomMultiCastNotify::TCustomMultiCastNotify;

    void Fire(int kind) { FireArgs(m_Sender, kind); }
};

// Destroy notification of one owner. The owner keeps it as a member, created with the owner's
// own pointer:
//
//     class TWindow : public IDestroyNotification {
//         common::TOnDestroy m_OnDestroy{this};
//         void AddDestroyListener(const TNotifyHandler& l) override {
//         m_OnDestroy.AddDestroyListener(l); } void RemoveDestroyListener(const TNotifyHandler& l)
//         override { m_OnDestroy.RemoveDestroyListener(l); }
//     };
//
// When it is destroyed (with its owner), every listener receives the owner as sender. The
// owner's address is taken as the most-derived object seen from the class that creates it, so
// create it in the most-derived class that subscribes its methods.
class TOnDestroy : public IDestroyNotification {
public:
    template <typename T>
    explicit TOnDestroy(T* owner) : m_Notify(const_cast<void*>(detail::ObjectKey(owner))) {}
    ~TOnDestroy();
    TOnDestroy(const TOnDestroy&) = delete;
    TOnDestroy& operator=(const TOnDestroy&) = delete;

    void AddDestroyListener(const TNotifyHandler& listener) override {
        m_Notify.Subscribe(listener);
    }
    void RemoveDestroyListener(const TNotifyHandler& listener) override {
        m_Notify.Unsubscribe(listener);
    }
    std::size_t ListenerCount() const { return m_Notify.Count(); }

private:
    TMultiCastNotify m_Notify;
};

} // namespace kestrel::common
