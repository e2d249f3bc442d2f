// Inline templates of types.hpp: the walk over an instruction's members with
// the roles the operation table gives them, and what is read from it.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "types/members.hpp"

namespace types {

namespace detail {

// The index of alternative T in Instr::Variant: the kind index.
template <typename T, typename... Ts> constexpr size_t index_in(std::variant<Ts...> *) {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    for (size_t i = 0; i < sizeof...(Ts); ++i)
        if (same[i]) return i;
    return sizeof...(Ts);
}
template <typename T> inline constexpr size_t kKindOf = index_in<T>(static_cast<Instr::Variant *>(nullptr));

// The member type each role binds to.
template <ops::Role R, typename M> constexpr bool role_fits() {
    using T = std::remove_cvref_t<M>;
    if constexpr (R == ops::Role::Write || R == ops::Role::Read || R == ops::Role::Named) return std::is_same_v<T, Slot>;
    else if constexpr (R == ops::Role::NamedLow16) return std::is_same_v<T, uint64_t>;
    else if constexpr (R == ops::Role::Offset) return std::is_same_v<T, int32_t>;
    else if constexpr (R == ops::Role::Code) return std::is_same_v<T, uint8_t>;
    else return true;
}

}  // namespace detail

template <typename I, typename Fn> void visit_roles(I &ins, Fn &&fn) {
    std::visit(
        [&](auto &alt) {
            constexpr size_t K = detail::kKindOf<std::remove_cvref_t<decltype(alt)>>;
            constexpr size_t kCount = ops::kKinds[K].role_count;
            auto members = tie_members<kCount>(alt);
            [&]<size_t... M>(std::index_sequence<M...>) {
                (
                    [&] {
                        constexpr ops::Role R = ops::kKinds[K].roles[M];
                        static_assert(detail::role_fits<R, std::tuple_element_t<M, decltype(members)>>(),
                                      "a role of the operation table does not fit its member's type");
                        fn(std::integral_constant<ops::Role, R>{}, std::get<M>(members));
                    }(),
                    ...);
            }(std::make_index_sequence<kCount>{});
        },
        ins.v);
}

template <typename F> void for_each_counted_slot(const Instr &ins, F &&f) {
    visit_roles(ins, [&]<ops::Role R>(std::integral_constant<ops::Role, R>, const auto &m) {
        if constexpr (R == ops::Role::Write || R == ops::Role::Read || R == ops::Role::Named) f(static_cast<Slot>(m));
        else if constexpr (R == ops::Role::NamedLow16) f(static_cast<Slot>(m & 0xFFFF));
    });
}

inline std::optional<int32_t> jump_offset(const Instr &ins) {
    std::optional<int32_t> off;
    visit_roles(ins, [&]<ops::Role R>(std::integral_constant<ops::Role, R>, const auto &m) {
        if constexpr (R == ops::Role::Offset) off = m;
    });
    return off;
}

inline std::optional<int64_t> jump_target(const Instr &ins, size_t i) {
    const std::optional<int32_t> off = jump_offset(ins);
    if (!off) return std::nullopt;
    return static_cast<int64_t>(i) + 1 + *off;
}

inline bool set_jump_offset(Instr &ins, int32_t offset) {
    bool jump = false;
    visit_roles(ins, [&]<ops::Role R>(std::integral_constant<ops::Role, R>, auto &m) {
        if constexpr (R == ops::Role::Offset) m = offset, jump = true;
    });
    return jump;
}

}  // namespace types
