function expect_error(call, identifier)
% EXPECT_ERROR  Fail unless CALL() raises an error with the given IDENTIFIER.
  try
    call();
  catch err
    if ~strcmp(err.identifier, identifier)
      error('test:wrongError', 'Expected error %s from %s, got %s: %s', identifier, ...
            func2str(call), err.identifier, err.message);
    end
    return;
  end
  error('test:noError', 'Expected error %s from %s, but the call succeeded', identifier, func2str(call));
end
