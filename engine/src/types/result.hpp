// A value or a typed failure (the engine's error-return convention).
#pragma once

#include <utility>
#include <variant>

namespace types {

template <typename E> struct Err {
    E error;
};
template <typename E> Err<std::decay_t<E>> err(E &&e) { return {std::forward<E>(e)}; }

template <typename T, typename E> class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Err<E> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T &value() { return std::get<0>(v_); }
    const T &value() const { return std::get<0>(v_); }
    T &operator*() { return value(); }
    const T &operator*() const { return value(); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }
    E &error() { return std::get<1>(v_); }
    const E &error() const { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

}  // namespace types
