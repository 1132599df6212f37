// Functions a caller of the token may have called just around an entry
// point's wait for a temporary another process holds (TNDCKIEntryWait).  A
// caller that keeps a lock of its own across its token calls lets it go
// for the wait, so that its other callers go on meanwhile, and takes it
// back before the call goes on.
#ifndef TNDPKCS11_WAITHOOKS_H
#define TNDPKCS11_WAITHOOKS_H

struct TNDCKIWaitHooks {
    void (*before)(); // on the waiting thread, before it waits
    void (*after)();  // on the same thread, once the wait is over
};

// Registers the hooks (static storage; null for none).  Every thread's next
// wait calls them.
void TNDCKISetWaitHooks(const TNDCKIWaitHooks* hooks);

// The hooks registered now, null for none (for a test that wraps them).
const TNDCKIWaitHooks* TNDCKICurrentWaitHooks();

// Calls the hooks' before while it is made and their after when it goes.
class TNDCKIAroundWait {
public:
    TNDCKIAroundWait();
    ~TNDCKIAroundWait();
    TNDCKIAroundWait(const TNDCKIAroundWait&) = delete;
    TNDCKIAroundWait& operator=(const TNDCKIAroundWait&) = delete;

private:
    const TNDCKIWaitHooks* hooks_;
};

#endif // TNDPKCS11_WAITHOOKS_H
