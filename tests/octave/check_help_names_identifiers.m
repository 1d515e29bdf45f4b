function check_help_names_identifiers(module, sources)
% CHECK_HELP_NAMES_IDENTIFIERS  Fail unless HELP(MODULE) names every identifier that the
% module can raise: those its own SOURCES (paths relative to the module's folder, the
% entry point first) name ("module:..." or ":..." after the module's name), those
% runMexCall gives every module, and those of the shared argument checks in
% common/mex_call.hpp that the entry point calls (directly or through another).
  root = fullfile(fileparts(mfilename('fullpath')), '..', '..');
  code = cellfun(@(s) fileread(fullfile(root, module, s)), sources, 'UniformOutput', false);
  shared = fileread(fullfile(root, 'common', 'mex_call.hpp'));
  own = strjoin(code, char(10));
  mnemonics = [regexp(own, ['"' module ':(\w+)"'], 'tokens'), regexp(own, '":(\w+)"', 'tokens'), ...
               regexp(shared, 'prefix \+ "(\w+)"', 'tokens')];
  % mex_call.hpp cut at each definition: a definition's identifiers count when the entry
  % point uses it by name, or a definition that counts does.
  [names, bodies] = regexp(shared, '\n(?:inline |class |template <[^>\n]*>\n)[^\n(]*?(\w+)(?:\(| \{| :)', ...
                           'tokens', 'split');
  names = cellfun(@(t) t{1}, names, 'UniformOutput', false);
  bodies = bodies(2:end);
  used = false(size(names));
  users = code(1);
  while true
    mentioned = cellfun(@(n) any(cellfun(@(u) ~isempty(regexp(u, ['\<' n '\>'], 'once')), users)), names);
    if ~any(mentioned & ~used)
      break;
    end
    users = bodies(mentioned & ~used);
    used = used | mentioned;
  end
  for k = find(used)
    mnemonics = [mnemonics, regexp(bodies{k}, '":(\w+)"', 'tokens')];
  end
  mnemonics = unique(cellfun(@(t) t{1}, mnemonics, 'UniformOutput', false));
  check(numel(mnemonics) > 6, sprintf('only %d identifiers of %s found in the code', numel(mnemonics), module));
  text = help(module);
  for k = 1:numel(mnemonics)
    check(~isempty(strfind(text, [module ':' mnemonics{k}])), sprintf('help %s does not name %s', module, mnemonics{k}));
  end
end
