# Sourced by the scripts that make a guest's initramfs from Debian's kernel
# package: copies kernel modules and everything they depend on.
#   guest_modules MODDIR DEST MODULE...
# MODDIR is the kernel's /lib/modules/<version>; each module (dashes and
# underscores alike) goes to DEST/modules/<name>.ko, and DEST/modules.order
# lists them in load order, each one's dependencies first. Exits the script
# when a module is missing.
guest_modules() {
  local moddir=$1 dest=$2
  shift 2
  local -A seen=()
  local -a order=()
  _guest_module_file() {
    find "$moddir" \( -name "$1.ko" -o -name "${1//-/_}.ko" -o -name "${1//_/-}.ko" \) | head -n1
  }
  _guest_module_add() {
    local m f d
    for m in "$@"; do
      f=$(_guest_module_file "$m")
      [[ -n "$f" ]] || { echo "guest_modules: module $m not in $moddir" >&2; exit 1; }
      m=$(basename "$f" .ko)
      [[ -n "${seen[$m]:-}" ]] && continue
      seen[$m]=1
      d=$(modinfo -F depends "$f" | tr ',' ' ')
      [[ -n "$d" ]] && _guest_module_add $d
      cp "$f" "$dest/modules/$m.ko"
      order+=("$m")
    done
  }
  mkdir -p "$dest/modules"
  _guest_module_add "$@"
  printf '%s\n' "${order[@]}" > "$dest/modules.order"
  unset -f _guest_module_file _guest_module_add
}

# Whether MODDIR has this module at all (some are built into the kernel).
guest_module_present() {
  [[ -n "$(find "$1" \( -name "$2.ko" -o -name "${2//-/_}.ko" -o -name "${2//_/-}.ko" \) | head -n1)" ]]
}
