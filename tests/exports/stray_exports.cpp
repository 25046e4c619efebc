// A library for the export check: besides instantiations of the standard library it exports
// one of our own templates instantiated on standard types, which the check must refuse.
#include <vector>

namespace qvr::link {

template <typename T, typename A>
__attribute__((visibility("default"))) void AppendAll(std::vector<T, A>& to,
                                                      const std::vector<T, A>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

template void AppendAll<int, std::allocator<int>>(std::vector<int>&, const std::vector<int>&);

}  // namespace qvr::link

// Members of a standard class, exported as the compiler emits them: the check allows these.
template class std::vector<short>;
