/*
 * Exercises multicast events: lists of handlers, each bound to an object and a method or function,
 * that Fire calls in subscription order with a sender. Subscribing an object that implements
 * IDestroyNotification also puts a listener on that object, so its destruction drops its handlers
 * from the event, and an event that goes first takes its listener back. Several tests change the
 * list from inside a handler, so a firing has to cope with entries that vanish or appear while it
 * runs.
 */
#include "common/uMultiCast.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel::common;

namespace {

// Records every call it receives.
struct TListener {
    // Filled by every method below, so its size counts calls whichever handler was hit.
    std::vector<void*> Senders;
    std::vector<std::string> Messages;
    std::vector<double> Percents;
    std::vector<int> Kinds;

    void OnNotify(void* sender) { Senders.push_back(sender); }
    void OnOther(void* sender) { Senders.push_back(sender); }
    void OnProgress(void* sender, const std::string& message, double percent) {
        Senders.push_back(sender);
        Messages.push_back(message);
        Percents.push_back(percent);
    }
    void OnChange(void* sender, int kind) {
        Senders.push_back(sender);
        Kinds.push_back(kind);
    }
};

// A "window": tells events when it is destroyed.
class TWindow : public IDestroyNotification {
public:
    explicit TWindow(int* calls) : m_Calls(calls) {}
    virtual ~TWindow() = default;
    void AddDestroyListener(const TNotifyHandler& l) override { m_OnDestroy.AddDestroyListener(l); }
    void RemoveDestroyListener(const TNotifyHandler& l) override {
        m_OnDestroy.RemoveDestroyListener(l);
    }
    std::size_t ListenerCount() const { return m_OnDestroy.ListenerCount(); }
    void OnNotify(void*) { ++*m_Calls; }
    void OnProgress(void*, const std::string&, double) { ++*m_Calls; }

private:
    // Points at a counter owned by the test, which outlives the window and can still be read after
    // its destruction.
    int* m_Calls;
    // The window runs no code of its own when destroyed; the listeners kept here are told when
    // this member is destroyed with it.
    TOnDestroy m_OnDestroy{this};
};

// A second base before the notification interface, so that base pointers differ in address.
struct TPadding {
    virtual ~TPadding() = default;
    double Data[3] = {};
};
class TDerivedWindow : public TPadding, public TWindow {
public:
    using TWindow::TWindow;
};

} // namespace

TEST(TMultiCastNotifyTest, SubscribingTwiceKeepsOneSubscription) {
    int owner = 0;
    TMultiCastNotify event(&owner);
    TListener listener;
    event.Subscribe(&listener, &TListener::OnNotify);
    event.Subscribe(&listener, &TListener::OnNotify);
    EXPECT_EQ(event.Count(), 1u);
    event.Subscribe(&listener, &TListener::OnOther); // another method is another handler
    EXPECT_EQ(event.Count(), 2u);
    event.Fire();
    EXPECT_EQ(listener.Senders, (std::vector<void*>{&owner, &owner}));
    event.Unsubscribe(&listener, &TListener::OnNotify);
    EXPECT_EQ(event.Count(), 1u);
    event.Unsubscribe(&listener, &TListener::OnNotify);
    EXPECT_EQ(event.Count(), 1u);
}

TEST(TMultiCastNotifyTest, FiresInSubscriptionOrder) {
    TMultiCastNotify event(nullptr);
    std::vector<int> order;
    // Closures cannot be compared, so copies of the handlers are kept: Unsubscribe has to
    // recognise handlers[1] as the one subscribed earlier.
    std::vector<TNotifyHandler> handlers;
    for (int i = 0; i < 4; ++i) {
        handlers.push_back(
            TNotifyHandler::Function(nullptr, [&order, i](void*) { order.push_back(i); }));
        event.Subscribe(handlers.back());
    }
    event.Fire();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    event.Unsubscribe(handlers[1]);
    order.clear();
    event.Fire();
    EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
}

TEST(TMultiCastNotifyTest, FireWithoutSubscribersDoesNothing) {
    TMultiCastNotify event(nullptr);
    EXPECT_NO_THROW(event.Fire());
    EXPECT_EQ(event.Count(), 0u);
}

TEST(TMultiCastNotifyTest, FireWithSenderRestoresTheSender) {
    int owner = 0;
    int relayed = 0;
    TMultiCastNotify event(&owner);
    TListener listener;
    event.Subscribe(&listener, &TListener::OnNotify);
    // The other sender holds for this one firing; the Fire after it reports the owner again.
    event.FireWithSender(&relayed);
    event.Fire();
    EXPECT_EQ(listener.Senders, (std::vector<void*>{&relayed, &owner}));
    EXPECT_EQ(event.Sender(), &owner);
}

TEST(TMultiCastNotifyTest, FireWithSenderRestoresTheSenderWhenAHandlerThrows) {
    int owner = 0;
    int relayed = 0;
    TMultiCastNotify event(&owner);
    event.Subscribe(
        TNotifyHandler::Function(nullptr, [](void*) { throw std::runtime_error("x"); }));
    EXPECT_THROW(event.FireWithSender(&relayed), std::runtime_error);
    EXPECT_EQ(event.Sender(), &owner);
    // The firing state was unwound too: removal works normally afterwards.
    event.RemoveSubscriber(nullptr);
    // The handler was created with a null object, which is why RemoveSubscriber(nullptr) finds it.
    EXPECT_EQ(event.Count(), 0u);
}

TEST(TMultiCastNotifyTest, HandlerRemovedDuringAFiringIsNotCalled) {
    TMultiCastNotify event(nullptr);
    std::vector<int> calls;
    // Declared before first, whose closure refers to it. Since first is subscribed earlier, it
    // removes this handler while the firing has yet to reach it, and the pending call must be
    // dropped: calls stays {1}.
    auto second = TNotifyHandler::Function(nullptr, [&](void*) { calls.push_back(2); });
    auto first = TNotifyHandler::Function(nullptr, [&](void*) {
        calls.push_back(1);
        event.Unsubscribe(second);
    });
    event.Subscribe(first);
    event.Subscribe(second);
    event.Fire();
    EXPECT_EQ(calls, (std::vector<int>{1}));
    EXPECT_EQ(event.Count(), 1u);
}

TEST(TMultiCastNotifyTest, HandlerMayRemoveItselfAndAddOthersDuringAFiring) {
    TMultiCastNotify event(nullptr);
    std::vector<int> calls;
    auto added = TNotifyHandler::Function(nullptr, [&](void*) { calls.push_back(3); });
    // The handler must name itself to unsubscribe, yet a closure cannot capture a handler that is
    // still being built. Capturing this pointer by reference solves that: it is filled before the
    // event fires.
    std::shared_ptr<TNotifyHandler> self;
    self = std::make_shared<TNotifyHandler>(TNotifyHandler::Function(nullptr, [&](void*) {
        calls.push_back(1);
        event.Unsubscribe(*self);
        event.Subscribe(added);      // not called in this firing
        for (int i = 0; i < 20; ++i) // force the list to grow while it is being walked
            event.Subscribe(TNotifyHandler::Function(nullptr, [](void*) {}));
    }));
    event.Subscribe(*self);
    event.Subscribe(TNotifyHandler::Function(nullptr, [&](void*) { calls.push_back(2); }));
    event.Fire();
    // In the first firing, handler 1 removes itself and appends 21 handlers. The walk still goes
    // on to handler 2, which was there at the start, but not to the new ones.
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    calls.clear();
    event.Fire();
    EXPECT_EQ(calls, (std::vector<int>{2, 3}));
}

TEST(TMultiCastNotifyTest, RemoveSubscriberDropsEveryHandlerOfTheSender) {
    TMultiCastNotify event(nullptr);
    TListener a;
    TListener b;
    event.Subscribe(&a, &TListener::OnNotify);
    event.Subscribe(&b, &TListener::OnNotify);
    event.Subscribe(&a, &TListener::OnOther);
    // A function tied to &a belongs to a as well, so three of the four handlers go and b's stays.
    event.Subscribe(TNotifyHandler::Function(&a, [](void*) {}));
    event.RemoveSubscriber(&a);
    EXPECT_EQ(event.Count(), 1u);
    event.Fire();
    EXPECT_TRUE(a.Senders.empty());
    EXPECT_EQ(b.Senders.size(), 1u);
}

TEST(TMultiCastProgressEventTest, MapsPercentIntoTheRange) {
    int owner = 0;
    TMultiCastProgressEvent event(&owner);
    EXPECT_EQ(event.Message(), "");
    EXPECT_EQ(event.Percent(), 0);
    EXPECT_EQ(event.RangeStart(), 0);
    EXPECT_EQ(event.RangeEnd(), 100);
    TListener listener;
    event.Subscribe(&listener, &TListener::OnProgress);

    struct Row {
        double percent;
        double expected;
    };
    event.SetRangeStart(20);
    event.SetRangeEnd(60);
    event.SetMessage("Reading");
    // The clamped percent is scaled into the range: 20 + percent / 100 * (60 - 20). So 50 gives 20
    // + 20 = 40 and 25 gives 30, while -5 is taken as 0 and 250 as 100, giving the ends 20 and 60.
    for (const Row& row :
         {Row{50, 40}, Row{-5, 20}, Row{250, 60}, Row{0, 20}, Row{100, 60}, Row{25, 30}}) {
        SCOPED_TRACE(row.percent);
        listener.Percents.clear();
        event.SetPercent(row.percent);
        event.Fire();
        ASSERT_EQ(listener.Percents.size(), 1u);
        EXPECT_DOUBLE_EQ(listener.Percents[0], row.expected);
    }
    EXPECT_EQ(listener.Messages.back(), "Reading");
    EXPECT_EQ(listener.Senders.back(), &owner);
    // NaN compares false against both limits, so clamping cannot bring it into the range; it is
    // refused when set, before a firing could deliver it.
    EXPECT_THROW(event.SetPercent(std::nan("")), EInvalidOp);
}

TEST(TMultiCastProgressEventTest, FullRangeDeliversThePercentItself) {
    TMultiCastProgressEvent event(nullptr);
    double delivered = -1;
    event.Subscribe(TMultiCastProgressEvent::THandlerType::Function(
        nullptr, [&](void*, const std::string&, double p) { delivered = p; }));
    event.SetPercent(37.5);
    event.Fire();
    EXPECT_DOUBLE_EQ(delivered, 37.5);
}

TEST(TMultiCastEDFFilesListChangeTest, DeliversTheKind) {
    int list = 0;
    TMultiCastEDFFilesListChange event(&list);
    TListener listener;
    event.Subscribe(&listener, &TListener::OnChange);
    event.Fire(2);
    event.Fire(0);
    EXPECT_EQ(listener.Kinds, (std::vector<int>{2, 0}));
    EXPECT_EQ(listener.Senders.front(), &list);
}

TEST(TOnDestroyTest, DestroyedWindowIsNoLongerCalled) {
    TMultiCastNotify change(nullptr);
    TMultiCastProgressEvent progress(nullptr);
    int calls = 0;
    TListener other;
    change.Subscribe(&other, &TListener::OnNotify);
    {
        TWindow window(&calls);
        change.Subscribe(&window, &TWindow::OnNotify);
        progress.Subscribe(&window, &TWindow::OnProgress);
        EXPECT_EQ(window.ListenerCount(), 2u); // one listener per event
        change.Fire();
        EXPECT_EQ(calls, 1);
    }
    EXPECT_EQ(change.Count(), 1u);
    EXPECT_EQ(progress.Count(), 0u);
    change.Fire();
    progress.Fire();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(other.Senders.size(), 2u);
}

TEST(TOnDestroyTest, ListenerIsAddedOnceForSeveralHandlersOfOneObject) {
    TMultiCastNotify change(nullptr);
    int calls = 0;
    TWindow window(&calls);
    change.Subscribe(&window, &TWindow::OnNotify);
    // A second handler for the same object shares the listener already placed there; both handlers
    // are still called.
    change.Subscribe(TNotifyHandler::Function(&window, [&](void*) { ++calls; }));
    EXPECT_EQ(window.ListenerCount(), 1u);
    change.Fire();
    EXPECT_EQ(calls, 2);
}

TEST(TOnDestroyTest, DestroyedEventWithdrawsItsListeners) {
    int calls = 0;
    // The window outlives the event here. A listener left behind would make the window's
    // destruction reach into an event that no longer exists.
    TWindow window(&calls);
    {
        TMultiCastNotify change(nullptr);
        change.Subscribe(&window, &TWindow::OnNotify);
        EXPECT_EQ(window.ListenerCount(), 1u);
    }
    EXPECT_EQ(window.ListenerCount(), 0u);
    {
        // Also after Unsubscribe, which leaves the listener in place until the event goes.
        TMultiCastNotify change(nullptr);
        change.Subscribe(&window, &TWindow::OnNotify);
        change.Unsubscribe(&window, &TWindow::OnNotify);
        EXPECT_EQ(window.ListenerCount(), 1u);
    }
    EXPECT_EQ(window.ListenerCount(), 0u);
}

TEST(TOnDestroyTest, WorksThroughBasePointersOfAnotherAddress) {
    TMultiCastNotify change(nullptr);
    int calls = 0;
    {
        auto window = std::make_unique<TDerivedWindow>(&calls);
        TWindow* base = window.get();
        // Guards the test itself: with equal addresses the checks below would prove nothing about
        // pointer adjustment.
        ASSERT_NE(static_cast<void*>(base), static_cast<void*>(window.get()));
        change.Subscribe(base, &TWindow::OnNotify);
        // Both pointers must be reduced to one identity, or the window would be subscribed twice
        // and one entry could outlive it.
        change.Subscribe(window.get(), &TWindow::OnNotify); // the same handler
        EXPECT_EQ(change.Count(), 1u);
    }
    EXPECT_EQ(change.Count(), 0u);
}

TEST(TOnDestroyTest, WindowDestroyedByAHandlerDuringAFiringIsNotCalledAgain) {
    TMultiCastNotify change(nullptr);
    int calls = 0;
    auto window = std::make_unique<TWindow>(&calls);
    // Subscribed first, so the window dies before the firing reaches its handler. The destruction
    // removes that entry in the middle of the walk; this handler, tied to no object, is the one
    // left.
    change.Subscribe(TNotifyHandler::Function(nullptr, [&](void*) { window.reset(); }));
    change.Subscribe(window.get(), &TWindow::OnNotify);
    change.Fire();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(change.Count(), 1u);
}
