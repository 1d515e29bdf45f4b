function check_help_names_identifiers(module, sources)
% CHECK_HELP_NAMES_IDENTIFIERS  Fail unless HELP(MODULE) names every identifier that the
% module can raise: those its own SOURCES (paths relative to the module's folder, the
% entry point first) name as 'module:...', those runMexCall gives every module, and those
% of the shared argument checks in common/mex_call.hpp that the entry point calls.
  root = fullfile(fileparts(mfilename('fullpath')), '..', '..');
  code = cellfun(@(s) fileread(fullfile(root, module, s)), sources, 'UniformOutput', false);
  shared = fileread(fullfile(root, 'common', 'mex_call.hpp'));
  mnemonics = [regexp(strjoin(code, char(10)), ['"' module ':(\w+)"'], 'tokens'), ...
               regexp(shared, 'prefix \+ "(\w+)"', 'tokens')];
  % mex_call.hpp cut at each definition: a definition's identifiers count when the entry
  % point uses it by name.
  [names, bodies] = regexp(shared, '\n(?:inline|class) [^\n(]*?(\w+)(?:\(| \{| :)', 'tokens', 'split');
  for k = 1:numel(names)
    if ~isempty(regexp(code{1}, ['\<' names{k}{1} '\>'], 'once'))
      mnemonics = [mnemonics, regexp(bodies{k + 1}, '":(\w+)"', 'tokens')];
    end
  end
  mnemonics = unique(cellfun(@(t) t{1}, mnemonics, 'UniformOutput', false));
  check(numel(mnemonics) > 6, sprintf('only %d identifiers of %s found in the code', numel(mnemonics), module));
  text = help(module);
  for k = 1:numel(mnemonics)
    check(~isempty(strfind(text, [module ':' mnemonics{k}])), sprintf('help %s does not name %s', module, mnemonics{k}));
  end
end
