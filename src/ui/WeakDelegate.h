#pragma once

#include <QObject>
#include <QPointer>

// A delegate held without ownership. When the delegate is also a QObject it is dropped once
// destroyed; any other delegate must outlive its registration or be cleared by its owner.
template <class Operator>
class WeakDelegate {
public:
    void set(Operator* delegate) {
        delegate_ = delegate;
        object_ = dynamic_cast<QObject*>(delegate);
        isObject_ = object_ != nullptr;
    }
    Operator* get() const { return (isObject_ && !object_) ? nullptr : delegate_; }

private:
    Operator* delegate_ = nullptr;
    QPointer<QObject> object_;
    bool isObject_ = false;
};
