# ---------------------------------------------------------------------------
# Object collectives of torch.distributed. They pickle each object into a byte
# tensor through UntypedStorage.from_buffer and read it back through
# Tensor.numpy, neither of which this module provides, and the ranks of one
# call reach those at different points (in broadcast_object_list only the
# source pickles). So each is refused by name on entry, on every rank, before
# anything is sent: the group stays in step for the next collective.
# ---------------------------------------------------------------------------
_DISTRIBUTED_MODULE = "torch.distributed.distributed_c10d"
_OBJECT_COLLECTIVES = ("all_gather_object", "broadcast_object_list", "gather_object", "scatter_object_list")


def _object_collective_refusal(name):
    def make(original):
        def refused(*args, **kwargs):
            raise NotImplementedError(
                f"not implemented in torch._C shim: torch.distributed.{name} -- object collectives pickle each "
                "object into a byte tensor through UntypedStorage.from_buffer and read it back through "
                "Tensor.numpy, neither of which this build provides. Refused on every rank before anything is "
                "sent, so the group goes on; send tensors with the tensor collectives instead")

        return refused

    return make


def _refuse_object_collectives(c10d):
    for name in _OBJECT_COLLECTIVES:
        _replace_once(c10d, name, _object_collective_refusal(name))


def _install_object_collective_refusals():
    _patch_after_import(_DISTRIBUTED_MODULE, _refuse_object_collectives)
