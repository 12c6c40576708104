def install(module, surface_json, overloads_json, methods_json):
    """Builds the torch._C name surface on `module`."""
