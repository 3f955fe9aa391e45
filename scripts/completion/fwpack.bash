# bash completion for fwpack: the command words, each command's options, and the kind of file each
# argument takes (*.img images, *.cfg configurations, directories). Loaded by bash-completion.

_fwpack()
{
    local cur prev words cword split
    _init_completion -s || return

    # -q / --quiet before the command word: the command is the first word after them.
    local at=1
    while ((at < cword)) && [[ ${words[at]} == @(-q|--quiet) ]]; do
        ((at++))
    done
    if ((cword == at)); then
        local quiet=""
        ((at == 1)) && quiet='-q --quiet'
        COMPREPLY=($(compgen -W "-r -d -c -l -v -x --sign --sign-input --attach-sig --verify-sig
            --keygen --delta --apply-delta --sbom --help -h --version -\\? $quiet" -- "$cur"))
        return
    fi

    # The arguments before the current word: n becomes the current word's position among the
    # arguments that are not options, first the first of them; pending, an option whose value is the
    # current word.
    local command=${words[at]} i word n=1 first="" options=yes pending="" by_id=""
    for ((i = at + 1; i < cword; i++)); do
        word=${words[i]}
        if [[ $pending ]]; then
            pending=""
        elif [[ $options && $word == -- ]]; then
            options=""
        elif [[ $options && $word == @(--sig|--id|--key|--attr|--compatible|--min-version|--threshold|--memory|--format) ]]; then
            pending=$word
            [[ $word == --id ]] && by_id=yes
        elif [[ ! ($options && $word == -?*) ]]; then
            ((n == 1)) && first=$word
            ((n++))
        fi
    done
    [[ $pending == @(--sig|--key) ]] && _filedir
    if [[ $pending == --attr ]]; then
        compopt -o nospace 2>/dev/null
        COMPREPLY=($(compgen -W 'compatible= version=' -- "$cur"))
    fi
    [[ $pending == --format && $command == --sbom ]] && COMPREPLY=($(compgen -W 'cyclonedx spdx' -- "$cur"))
    [[ $pending ]] && return

    # offer: the options of the command besides -q and --quiet, which every command takes that is
    # not -r, -d or -c (whose words are counted), anywhere after its word.
    local offer="" policy='--compatible --min-version --threshold'
    case $command in
        -r)
            case $n in
                1) _filedir cfg ;;
                2) _filedir -d ;;
                3) _filedir img ;;
            esac
            ;;
        -d)
            case $n in
                1) _filedir img ;;
                2) _filedir -d ;;
            esac
            ;;
        -c)
            ((n == 1)) && _filedir img
            ;;
        -v)
            # -v IMAGE [--key PUBKEY]... [--sig SIGFILE] [--all] [policy] [--json]
            offer="--key --sig --all $policy --json"
            ((n == 1)) && _filedir img
            ;;
        -l)
            offer='--json --sig --key'
            ((n == 1)) && _filedir img
            ;;
        -x)
            # -x ARCHIVE MAIN SUB [OUT] or -x ARCHIVE --id N [OUT]
            local out=4
            [[ $by_id ]] && out=2
            [[ $by_id ]] || offer=--id
            if ((n == 1)); then
                _filedir img
            elif ((n == out)); then
                _filedir
            fi
            ;;
        --sign | --sign-input | --attach-sig)
            # --sign IMAGE KEY [SIGFILE], --attach-sig IMAGE SIGNATURE PUBKEY [SIGFILE], each with
            # [--attr NAME=VALUE]...
            local last=3
            [[ $command == --attach-sig ]] && last=4
            [[ $command == --sign-input ]] && last=1
            offer=--attr
            if ((n == 1)); then
                _filedir img
            elif ((n <= last)); then
                _filedir
            fi
            ;;
        --verify-sig)
            # --verify-sig IMAGE PUBKEY... [--sig SIGFILE] [--all] [policy] [--json]
            offer="--sig --all $policy --json --"
            if ((n == 1)); then
                _filedir img
            else
                _filedir
            fi
            ;;
        --delta | --apply-delta)
            # --delta BASE NEW DELTA, --apply-delta BASE DELTA NEW [--memory MIB]
            offer=--memory
            if ((n == 1)) || { ((n == 2)) && [[ $command == --delta ]]; } || { ((n == 3)) && [[ $command == --apply-delta ]]; }; then
                _filedir img
            elif ((n <= 3)); then
                _filedir
            fi
            ;;
        --sbom)
            # --sbom IMAGE [--format cyclonedx|spdx] [--sig SIGFILE] [--key PUBKEY]... [OUT]
            offer='--format --sig --key --'
            if ((n == 1)); then
                _filedir img
            elif ((n == 2)); then
                _filedir
            fi
            ;;
        --keygen)
            # --keygen [ALGORITHM] PRIVATE PUBLIC
            local algorithms='ed25519 ecdsa-p256 rsa-3072' last=2
            ((n == 1)) && COMPREPLY=($(compgen -W "$algorithms" -- "$cur"))
            [[ " $algorithms " == *" $first "* ]] && last=3
            ((n <= last)) && _filedir
            ;;
    esac
    local split_words='@(-l|-v|-x|--sign|--sign-input|--attach-sig|--verify-sig|--delta|--apply-delta|--sbom|--keygen)'
    if [[ $options && $command == $split_words && $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$offer -q --quiet" -- "$cur"))
    fi
} &&
    complete -F _fwpack fwpack
