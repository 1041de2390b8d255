#!/usr/bin/env bash
# Checks that every program of the list in scripts/lib.sh comes, on this machine, from a
# package that scripts/install-deps.sh installs, so that a program installed by hand cannot
# hide a missing install step. For each program: the file that runs (command -v, with its
# links and alternatives followed), the package that owns it (dpkg -S), and whether that
# package is one install-deps.sh names, one of their dependencies (of a choice of packages,
# the first one installed here), or part of Debian's required set. Also checks that every program a
# step names in `need` is on the list. Prints one line a program; fails naming each program
# and its package that install-deps.sh does not bring.
#
#   scripts/check-deps.sh [install-deps.sh]   (default: the one beside this script)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$here/lib.sh"
install_deps=${1:-$here/install-deps.sh}

failures=()

# The programs steps name in `need`, each of which must be on the list.
steps=("$root"/scripts/*.sh "$root"/installer/*.sh "$root"/installer/*/*.sh "$root"/bench/*.sh "$root"/.ci/run)
for f in "${steps[@]}"; do
  [[ -f $f ]] || continue
  # Lines continued with a backslash joined first.
  for program in $(awk '/\\$/ { sub(/\\$/, ""); printf "%s", $0; next } { print }' "$f" |
    sed -nE 's/^[[:space:]]*need[[:space:]]+([^#;&|]*).*/\1/p'); do
    [[ -n ${tavro_program_package[$program]:-} ]] ||
      failures+=("$program: named in ${f#"$root"/} but not on the list in scripts/lib.sh")
  done
done

mapfile -t named < <(bash "$install_deps" --list all)
if [[ ${#named[@]} -eq 0 ]]; then
  echo "check-deps.sh: $install_deps names no package" >&2
  exit 1
fi

# Every installed package with what it brings: name, priority, provides, dependencies.
db=$(dpkg-query -W -f='${binary:Package}\t${db:Status-Abbrev}\t${Priority}\t${Provides}\t${Pre-Depends}, ${Depends}\n')

# The packages install-deps.sh brings: "package<TAB>how", how being "named", "through
# <named package>" or "required".
brought=$(printf '%s\n' "${named[@]}" | awk -F'\t' '
  function bare(s) { sub(/^[ \t]+/, "", s); sub(/[ \t(:].*$/, "", s); return s }
  NR == FNR { roots[++nroots] = $1; next }
  $2 !~ /^ii/ { next }
  {
    name = $1; sub(/:.*/, "", name)
    installed[name] = 1; deps[name] = $5; prio[name] = $3
    n = split($4, prov, ",")
    for (i = 1; i <= n; i++) { p = bare(prov[i]); if (p != "") providers[p] = providers[p] " " name }
  }
  # add(pkg, root): pkg and what it depends on, found from root.
  function add(pkg, root,    groups, n, i, alts, m, j, a, target, k, list) {
    if (pkg in seen) return
    seen[pkg] = 1
    if (!(pkg in how)) how[pkg] = "through " root
    n = split(deps[pkg], groups, ",")
    for (i = 1; i <= n; i++) {
      m = split(groups[i], alts, "|")
      target = ""
      # The first alternative that is here, as a package or through the packages providing it.
      for (j = 1; j <= m && target == ""; j++) {
        a = bare(alts[j])
        if (a == "") continue
        if (a in installed) target = a
        else if (a in providers) target = providers[a]
      }
      k = split(target, list, " ")
      for (j = 1; j <= k; j++) add(list[j], root)
    }
  }
  END {
    for (r = 1; r <= nroots; r++) if (roots[r] in installed) how[roots[r]] = "named"
    for (r = 1; r <= nroots; r++) if (roots[r] in installed) add(roots[r], roots[r])
    for (p in installed) {
      if (p in how) print p "\t" how[p]
      else if (prio[p] == "required") print p "\trequired"
    }
  }' - <(printf '%s\n' "$db"))
declare -A how=()
while IFS=$'\t' read -r pkg why; do how[$pkg]=$why; done <<<"$brought"
for p in "${named[@]}"; do
  [[ -n ${how[$p]:-} ]] || failures+=("install-deps.sh names $p, which is not installed here (run scripts/install-deps.sh)")
done

# The owner of every copy of every program on the PATH (the file, its link, and the
# merged-/usr twins of both), from one dpkg -S.
declare -A owners=()
candidates=()
for program in "${!tavro_program_package[@]}"; do
  while read -r path; do
    for p in "$(readlink -f "$path")" "$path"; do candidates+=("$p" "${p#/usr}" "/usr$p"); done
  done < <(type -aP "$program")
done
while IFS= read -r line; do
  [[ $line == "diversion "* || $line != *": /"* ]] && continue
  pkg=${line%%: /*}
  pkg=${pkg%%,*}
  owners[/${line#*: /}]=${pkg%%:*}
done < <(dpkg -S "${candidates[@]}" 2>/dev/null || true)

# owner <path>...: the package that owns the first of the paths a package owns.
owner() {
  local path
  for path in "$@"; do
    for p in "$path" "${path#/usr}" "/usr$path"; do
      [[ -n ${owners[$p]:-} ]] && { echo "${owners[$p]}"; return 0; }
    done
  done
  return 1
}

printf '%-30s %-42s %s\n' program "file that runs" "package (how install-deps.sh brings it)"
notes=()
for program in $(printf '%s\n' "${!tavro_program_package[@]}" | sort); do
  hint=${tavro_program_package[$program]}
  mapfile -t paths < <(type -aP "$program")
  if [[ ${#paths[@]} -eq 0 ]]; then
    failures+=("$program: not found on this machine (package $hint)")
    continue
  fi
  # The first copy on the PATH runs. A copy of no package (a wrapper of this machine's own)
  # may stand before the packaged one; then the packaged one is what a fresh machine has.
  unowned=()
  pkg= real=
  for path in "${paths[@]}"; do
    real=$(readlink -f "$path")
    if pkg=$(owner "$real" "$path"); then break; fi
    unowned+=("$real")
  done
  if [[ -z $pkg ]]; then
    printf '%-30s %-42s %s\n' "$program" "${unowned[0]}" "NO PACKAGE"
    failures+=("$program: ${unowned[0]} belongs to no Debian package (installed by hand?); install-deps.sh should install $hint")
    continue
  fi
  why=${how[$pkg]:-}
  printf '%-30s %-42s %s\n' "$program" "$real" "$pkg (${why:-NOT FROM install-deps.sh})"
  if [[ -z $why ]]; then
    fix="add $pkg to it"
    [[ $hint == "$pkg" ]] || fix+=" (or $hint, the package scripts/lib.sh names for it, if that brings $pkg)"
    failures+=("$program: its package $pkg is not installed by install-deps.sh; $fix")
  fi
  [[ ${#unowned[@]} -eq 0 ]] || notes+=("$program: ${unowned[*]} (of no package) comes first on the PATH")
done
for n in "${notes[@]}"; do echo "note: $n"; done

if [[ ${#failures[@]} -ne 0 ]]; then
  echo
  for f in "${failures[@]}"; do echo "check-deps.sh: $f" >&2; done
  exit 1
fi
echo "check-deps.sh: ${#tavro_program_package[@]} programs, each from a package install-deps.sh installs"
