// The inline part of the ORB's C++ mapping: basic types, the owning string
// holder and its out reference, and the exception classes.
#ifndef ORV_CORBA_H
#define ORV_CORBA_H

#include "orv.h"

#include <cstddef>
#include <cstring>

namespace CORBA {
typedef CORBA_Long Long;
typedef CORBA_ULong ULong;
typedef CORBA_Short Short;
typedef CORBA_UShort UShort;
typedef CORBA_Octet Octet;
typedef CORBA_Boolean Boolean;
typedef CORBA_Char Char;
typedef CORBA_Double Double;

// A copy of text in ORB memory (null for null).
inline char *string_dup(const char *text) { return OrvString_dup(text); }
inline char *string_alloc(ULong length) { return OrvString_alloc(length); }
inline void string_free(char *text) { OrvMemory__free(text, 1); }
}  // namespace CORBA

namespace orv {

// The slot of an owning holder.  The holders of texts, generated objects
// and proxies differ only in Free, which gives back what they hold.
template <class T, class Free>
class OwnedSlot {
public:
    OwnedSlot(const OwnedSlot &) = delete;
    OwnedSlot &operator=(const OwnedSlot &) = delete;

    T *in() const { return ptr_; }
    T *&inout() { return ptr_; }
    // Frees what is held and gives the empty slot for a callee to fill.
    T *&out() {
        reset(nullptr);
        return ptr_;
    }
    // Gives up what is held to the caller.
    T *_retn() {
        T *held = ptr_;
        ptr_ = nullptr;
        return held;
    }

protected:
    explicit OwnedSlot(T *held = nullptr) : ptr_(held) {}
    ~OwnedSlot() { Free()(ptr_); }
    // Frees what is held and takes held; taking what it holds does nothing.
    void reset(T *held) {
        if (held != ptr_) {
            Free()(ptr_);
            ptr_ = held;
        }
    }

    T *ptr_;
};

struct StringFree {
    void operator()(char *text) const { CORBA::string_free(text); }
};

}  // namespace orv

// Owning holder of a text in ORB memory.
class CORBA_String_var : public orv::OwnedSlot<char, orv::StringFree> {
public:
    CORBA_String_var() = default;
    CORBA_String_var(char *text) : OwnedSlot(text) {}  // takes ownership
    CORBA_String_var(const char *text) : OwnedSlot(CORBA::string_dup(text)) {}
    CORBA_String_var(const CORBA_String_var &other) : OwnedSlot(CORBA::string_dup(other.ptr_)) {}

    CORBA_String_var &operator=(char *text) {
        reset(text);
        return *this;
    }
    CORBA_String_var &operator=(const char *text) {
        reset(CORBA::string_dup(text));
        return *this;
    }
    CORBA_String_var &operator=(const CORBA_String_var &other) {
        if (this != &other) *this = static_cast<const char *>(other.ptr_);
        return *this;
    }

    operator char *&() { return ptr_; }
    operator const char *() const { return ptr_; }
    const char *in() const { return ptr_; }
    char &operator[](CORBA::ULong index) { return ptr_[index]; }
    char operator[](CORBA::ULong index) const { return ptr_[index]; }
};

// Out reference on a text slot: constructing it frees what the slot held
// and sets it to none; assigning stores a text there.
class CORBA_String_out {
public:
    CORBA_String_out(char *&slot) : slot_(slot) { slot_ = nullptr; }
    CORBA_String_out(CORBA_String_var &holder) : slot_(holder.out()) {}
    CORBA_String_out(const CORBA_String_out &other) : slot_(other.slot_) {}

    CORBA_String_out &operator=(char *text) {
        slot_ = text;
        return *this;
    }
    CORBA_String_out &operator=(const char *text) {
        slot_ = CORBA::string_dup(text);
        return *this;
    }
    operator char *&() { return slot_; }
    char *&ptr() { return slot_; }

private:
    char *&slot_;
};

// Base of every exception.  Virtual operations in order: destructor, _raise.
class CORBA_Exception {
public:
    virtual ~CORBA_Exception() = default;
    virtual void _raise() const = 0;
};

class CORBA_SystemException : public CORBA_Exception {
public:
    CORBA_SystemException(const char *name, CORBA::Long code, CORBA::ULong minor = 0,
                          CORBA::Long completed = 1)
        : name_(name), code_(code), minor_(minor), completed_(completed) {}
    void _raise() const override { throw *this; }

    const char *name() const { return name_; }
    CORBA::Long code() const { return code_; }
    CORBA::ULong minor() const { return minor_; }
    CORBA::Long completed() const { return completed_; }

private:
    const char *name_;
    CORBA::Long code_;
    CORBA::ULong minor_;
    CORBA::Long completed_;
};

// Base of the user exceptions: the exception's name text (static, shared by
// copies) and a flag that every constructor sets to 1.
class CORBA_UserException : public CORBA_Exception {
public:
    CORBA_UserException() = default;
    CORBA_UserException(const CORBA_UserException &other) : name_(other.name_) {}
    CORBA_UserException &operator=(const CORBA_UserException &other) {
        name_ = other.name_;
        return *this;
    }
    void _raise() const override { throw *this; }

    const char *name() const { return name_; }
    CORBA::Long flag() const { return flag_; }

protected:
    void set_name(const char *name) { name_ = name; }

private:
    const char *name_ = "";
    CORBA::Long flag_ = 1;
};

#define ORV_SYSTEM_EXCEPTION(NAME, CODE)                                              \
    class CORBA_##NAME : public CORBA_SystemException {                               \
    public:                                                                          \
        explicit CORBA_##NAME(CORBA::ULong minor = 0, CORBA::Long completed = 1)     \
            : CORBA_SystemException("CORBA::" #NAME, CODE, minor, completed) {}      \
        void _raise() const override { throw *this; }                                \
    };                                                                               \
    namespace CORBA {                                                                \
    typedef CORBA_##NAME NAME;                                                       \
    }

ORV_SYSTEM_EXCEPTION(BAD_CONTEXT, 2)
ORV_SYSTEM_EXCEPTION(BAD_INV_ORDER, 3)
ORV_SYSTEM_EXCEPTION(BAD_PARAM, 4)
ORV_SYSTEM_EXCEPTION(BAD_OPERATION, 5)
ORV_SYSTEM_EXCEPTION(BAD_TYPECODE, 6)
ORV_SYSTEM_EXCEPTION(COMM_FAILURE, 7)
ORV_SYSTEM_EXCEPTION(DATA_CONVERSION, 8)
ORV_SYSTEM_EXCEPTION(FREE_MEM, 9)
ORV_SYSTEM_EXCEPTION(IMP_LIMIT, 10)
ORV_SYSTEM_EXCEPTION(INTERNAL, 11)
ORV_SYSTEM_EXCEPTION(INTF_REPOS, 12)
ORV_SYSTEM_EXCEPTION(INV_FLAG, 13)
ORV_SYSTEM_EXCEPTION(INV_IDENT, 14)
ORV_SYSTEM_EXCEPTION(INV_OBJREF, 15)
ORV_SYSTEM_EXCEPTION(INVALID_TRANSACTION, 16)
ORV_SYSTEM_EXCEPTION(INITIALIZE, 17)
ORV_SYSTEM_EXCEPTION(MARSHAL, 18)
ORV_SYSTEM_EXCEPTION(NO_IMPLEMENT, 19)
ORV_SYSTEM_EXCEPTION(NO_MEMORY, 20)
ORV_SYSTEM_EXCEPTION(NO_RESOURCES, 21)
ORV_SYSTEM_EXCEPTION(NO_RESPONSE, 22)
ORV_SYSTEM_EXCEPTION(NO_PERMISSION, 23)
ORV_SYSTEM_EXCEPTION(OBJ_ADAPTER, 24)
ORV_SYSTEM_EXCEPTION(OBJECT_NOT_EXIST, 25)
ORV_SYSTEM_EXCEPTION(PERSIST_STORE, 26)
ORV_SYSTEM_EXCEPTION(TRANSACTION_REQUIRED, 27)
ORV_SYSTEM_EXCEPTION(TRANSACTION_ROLLEDBACK, 28)
ORV_SYSTEM_EXCEPTION(TRANSIENT, 29)
ORV_SYSTEM_EXCEPTION(UNKNOWN, 30)
#undef ORV_SYSTEM_EXCEPTION

namespace CORBA {
typedef CORBA_Exception Exception;
typedef CORBA_SystemException SystemException;
typedef CORBA_UserException UserException;
typedef CORBA_String_var String_var;
typedef CORBA_String_out String_out;

// Throws the system exception of a non-zero status code; codes outside
// 2..30 (1 included) raise UNKNOWN.
[[noreturn]] inline void raise_system_exception(Long code) {
    switch (code) {
    case 2: throw BAD_CONTEXT();
    case 3: throw BAD_INV_ORDER();
    case 4: throw BAD_PARAM();
    case 5: throw BAD_OPERATION();
    case 6: throw BAD_TYPECODE();
    case 7: throw COMM_FAILURE();
    case 8: throw DATA_CONVERSION();
    case 9: throw FREE_MEM();
    case 10: throw IMP_LIMIT();
    case 11: throw INTERNAL();
    case 12: throw INTF_REPOS();
    case 13: throw INV_FLAG();
    case 14: throw INV_IDENT();
    case 15: throw INV_OBJREF();
    case 16: throw INVALID_TRANSACTION();
    case 17: throw INITIALIZE();
    case 18: throw MARSHAL();
    case 19: throw NO_IMPLEMENT();
    case 20: throw NO_MEMORY();
    case 21: throw NO_RESOURCES();
    case 22: throw NO_RESPONSE();
    case 23: throw NO_PERMISSION();
    case 24: throw OBJ_ADAPTER();
    case 25: throw OBJECT_NOT_EXIST();
    case 26: throw PERSIST_STORE();
    case 27: throw TRANSACTION_REQUIRED();
    case 28: throw TRANSACTION_ROLLEDBACK();
    case 29: throw TRANSIENT();
    default: throw UNKNOWN();
    }
}
}  // namespace CORBA

// The ORB's object proxy: its class table and one reference, null for nil.
// A proxy lives in ORB memory and is given back only through
// CORBA::release, whose virtual _release drops the reference and frees the
// whole proxy; the generated proxy classes derive from it virtually.
class CORBA_Object {
public:
    static void *operator new(std::size_t size) {
        static const OrvAllocRecord record = {0, "CORBA_Object*", __FILE__, __LINE__};
        void *block = OrvMemory__alloc(&record, size, nullptr);
        if (!block) throw CORBA::NO_MEMORY();
        return block;
    }
    // Reached only when a constructor fails inside new.
    static void operator delete(void *block) { OrvMemory__free(block, 1); }

    explicit CORBA_Object(OrvObjectRef *reference = nullptr) : ref_(reference) {}
    CORBA_Object(const CORBA_Object &) = delete;
    CORBA_Object &operator=(const CORBA_Object &) = delete;

    // Drops the reference, then destroys and frees the proxy.
    virtual void _release() {
        delete_OrvObjectRef(ref_);
        ref_ = nullptr;
        void *block = dynamic_cast<void *>(this);
        this->~CORBA_Object();
        OrvMemory__free(block, 1);
    }

    OrvObjectRef *_reference() const { return ref_; }
    // The slot of the reference, for a stream read into the proxy.
    OrvObjectRef *&_reference_slot() { return ref_; }

    // A new nil proxy.
    static CORBA_Object *_nil() { return new CORBA_Object(nullptr); }
    // A new proxy of a new reference to the same object.
    static CORBA_Object *_duplicate(CORBA_Object *object) {
        return new CORBA_Object(object ? OrvObjectRef_dup(object->ref_) : nullptr);
    }

protected:
    virtual ~CORBA_Object() = default;

private:
    OrvObjectRef *ref_;
};

// The ORB as the C++ mapping offers it: one handle for the process.
class CORBA_ORB {
public:
    explicit CORBA_ORB(OrvORB *orb) : orb_(orb) {}

    // A new proxy for an in-process name; a non-zero status of the lookup
    // is raised as its system exception.
    CORBA_Object *string_to_object(const char *name) {
        CORBA::Long status = 0;
        OrvObjectRef *ref = OrvORB_string_to_object(&status, orb_, name);
        if (status != 0) {
            delete_OrvObjectRef(ref);
            CORBA::raise_system_exception(status);
        }
        try {
            return new CORBA_Object(ref);
        } catch (...) {
            delete_OrvObjectRef(ref);
            throw;
        }
    }
    OrvORB *_orb() const { return orb_; }

private:
    OrvORB *orb_;
};

namespace CORBA {
typedef CORBA_Object Object;
typedef CORBA_Object *Object_ptr;
typedef CORBA_ORB ORB;
typedef CORBA_ORB *ORB_ptr;

// The process's ORB; arguments and the ORB id are not looked at.  The
// handle lives for the process.  A failed start raises its status.
inline ORB_ptr ORB_init(int &, char **, const char * = nullptr) {
    Long status = 0;
    OrvORB *orb = new_OrvORB(&status, 0, nullptr);
    if (status != 0) raise_system_exception(status);
    static ORB the_orb(orb);
    return &the_orb;
}

inline Boolean is_nil(const Object *object) { return !object || !object->_reference(); }
inline void release(Object *object) {
    if (object) object->_release();
}
// Raises the system exception of a non-zero status, nothing for 0.
inline void raise_status(Long status) {
    if (status != 0) raise_system_exception(status);
}
}  // namespace CORBA

#endif  // ORV_CORBA_H
