# powershell completion for {{NAME}}
# Written by "{{NAME}} completion powershell"; the candidates come from "{{NAME}} {{REQ}}".

function __{{FN}}_debug {
    if ($env:BASH_COMP_DEBUG_FILE) {
        "[powershell] $args" | Out-File -Append -Encoding utf8 -FilePath "$env:BASH_COMP_DEBUG_FILE"
    }
}

# Quotes a choice that the shell would otherwise split or expand.
function __{{FN}}_quote([string]$text) {
    if ($text -match '[\s''"`$(){}\[\];,|&@#<>]') {
        return "'" + ($text -replace "'", "''") + "'"
    }
    return $text
}

Register-ArgumentCompleter -CommandName '{{NAME}}' -Native -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)

    # The command line up to the cursor; a blank before the cursor starts an
    # empty partial word.
    $line = $commandAst.Extent.ToString()
    $upto = $cursorPosition - $commandAst.Extent.StartOffset
    if ($upto -lt $line.Length) { $line = $line.Substring(0, [Math]::Max($upto, 0)) }
    $words = @($line -split '\s+')
    $program = $words[0]
    if (-not ($program -match '[\\/]' -and (Test-Path -PathType Leaf $program))) { $program = '{{NAME}}' }
    $rest = @()
    if ($words.Count -gt 1) { $rest = @($words[1..($words.Count - 1)]) }
    if ($rest.Count -eq 0) { $rest = @('') }
    $partial = $rest[-1]
    # Before 7.3 an empty argument does not reach a native program.
    $v = $PSVersionTable.PSVersion
    $legacy = $v.Major -lt 7 -or ($v.Major -eq 7 -and $v.Minor -lt 3) -or $PSNativeCommandArgumentPassing -eq 'Legacy'
    if ($partial -eq '' -and $legacy) {
        $rest[-1] = '""'
    }
    __{{FN}}_debug "request: $program {{REQ}} $rest"
    $out = @(& $program {{REQ}} @rest 2>$null)
    if ($LASTEXITCODE -ne 0 -or $out.Count -eq 0 -or $out[-1] -notmatch '^:(\d+)$') {
        __{{FN}}_debug "request failed"
        return ''
    }
    $directive = [int]$Matches[1]
    $lines = @()
    if ($out.Count -gt 1) { $lines = @($out[0..($out.Count - 2)]) }
    __{{FN}}_debug "directive $directive, $($lines.Count) candidate(s)"

    # A flag's value after "=": complete the value, keep the flag.
    $prefix = ''
    $value = $partial
    if ($partial -match '^(-[^=]*=)(.*)$') {
        $prefix = $Matches[1]
        $value = $Matches[2]
    }
    # Names found are offered under the folder typed so far.
    $typedDir = ''
    if ($value -match '^(.*[\\/])') { $typedDir = $Matches[1] }

    if ($directive -band {{ERROR}}) { return '' }
    $space = if ($directive -band {{NO_SPACE}}) { '' } else { ' ' }
    if ($directive -band {{FILTER_FILE_EXT}}) {
        $exts = @($lines | ForEach-Object { ($_ -split "`t", 2)[0] } | Where-Object { $_ })
        Get-ChildItem -Path "$value*" -ErrorAction SilentlyContinue |
            Where-Object { $_.PSIsContainer -or $exts -contains $_.Extension.TrimStart('.') } |
            ForEach-Object {
                $text = __{{FN}}_quote ($prefix + $typedDir + $_.Name)
                [System.Management.Automation.CompletionResult]::new($text, $_.Name, 'ProviderItem', $_.FullName)
            }
        return
    }
    if ($directive -band {{FILTER_DIRS}}) {
        $base = '.'
        if ($lines.Count -eq 1 -and ($lines[0] -split "`t", 2)[0]) { $base = ($lines[0] -split "`t", 2)[0] }
        Get-ChildItem -Directory -Path (Join-Path $base "$value*") -ErrorAction SilentlyContinue |
            ForEach-Object {
                $text = __{{FN}}_quote ($prefix + $typedDir + $_.Name)
                [System.Management.Automation.CompletionResult]::new($text, $_.Name, 'ProviderContainer', $_.FullName)
            }
        return
    }

    $choices = @()
    foreach ($l in $lines) {
        $parts = $l -split "`t", 2
        $name = $parts[0]
        if (-not $name -or -not $name.StartsWith($partial, [System.StringComparison]::Ordinal)) { continue }
        $desc = if ($parts.Count -gt 1 -and $parts[1]) { $parts[1] } else { ' ' }
        $choices += [pscustomobject]@{ Name = $name; Description = $desc }
    }
    if ($choices.Count -eq 0) {
        if ($directive -band {{NO_FILE_COMP}}) { return '' }
        # Nothing returned: the shell offers file names itself.
        return
    }
    if (-not ($directive -band {{KEEP_ORDER}})) { $choices = @($choices | Sort-Object -Property Name) }
    foreach ($c in $choices) {
        $text = (__{{FN}}_quote $c.Name) + $space
        [System.Management.Automation.CompletionResult]::new($text, $c.Name, 'ParameterValue', $c.Description)
    }
}
